#pragma once
// The system web view's COM interfaces, as far as this application calls them.
//
// No header of the web view's own ships here, so the interfaces are declared
// from its published reference: each interface's id and its methods in
// vtable order, up to the last method the host calls. A method the host does
// not call keeps its slot under its documented name with no parameters and
// answers E_NOTIMPL: only its place in the table matters, since the runtime's
// objects bring their own tables and our handlers never receive such calls.
#include <windows.h>

#include <objidl.h>
#include <unknwn.h>

#include <cstdint>

namespace tv::win32::wv2 {

struct EventRegistrationToken {
  std::int64_t value;
};

// COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL: the filter applies to every kind of
// request.
inline constexpr int kResourceContextAll = 0;
// COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC: the focus moves because the
// host asks, not because of the keyboard.
inline constexpr int kMoveFocusProgrammatic = 0;

#define TV_WV2_SLOT(name) \
  virtual HRESULT STDMETHODCALLTYPE name() { return E_NOTIMPL; }

class ICoreWebView2;
class ICoreWebView2Controller;
class ICoreWebView2Environment;
class ICoreWebView2Settings;
class ICoreWebView2WebResourceResponse;

class ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler : public IUnknown {
 public:
  static constexpr GUID kIid = {0x4e8a3389, 0xc9d8, 0x4bd2, {0xb6, 0xb5, 0x12, 0x4f, 0xee, 0x6c, 0xc1, 0x4d}};
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT result, ICoreWebView2Environment* environment) = 0;
};

class ICoreWebView2CreateCoreWebView2ControllerCompletedHandler : public IUnknown {
 public:
  static constexpr GUID kIid = {0x6c4819f3, 0xc9b7, 0x4260, {0x81, 0x27, 0xc9, 0xf5, 0xbd, 0xe7, 0xf6, 0x8c}};
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT result, ICoreWebView2Controller* controller) = 0;
};

class ICoreWebView2Environment : public IUnknown {
 public:
  static constexpr GUID kIid = {0xb96d755e, 0x0319, 0x4e92, {0xa2, 0x96, 0x23, 0x43, 0x6f, 0x46, 0xa1, 0xfc}};
  virtual HRESULT STDMETHODCALLTYPE
  CreateCoreWebView2Controller(HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateWebResourceResponse(IStream* content, int status_code, LPCWSTR reason_phrase,
                                                              LPCWSTR headers,
                                                              ICoreWebView2WebResourceResponse** response) = 0;
};

class ICoreWebView2Controller : public IUnknown {
 public:
  static constexpr GUID kIid = {0x4d00c0d1, 0x9434, 0x4eb6, {0x80, 0x78, 0x86, 0x97, 0xa5, 0x60, 0x33, 0x4f}};
  TV_WV2_SLOT(get_IsVisible)
  virtual HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL visible) = 0;
  TV_WV2_SLOT(get_Bounds)
  virtual HRESULT STDMETHODCALLTYPE put_Bounds(RECT bounds) = 0;
  TV_WV2_SLOT(get_ZoomFactor)
  TV_WV2_SLOT(put_ZoomFactor)
  TV_WV2_SLOT(add_ZoomFactorChanged)
  TV_WV2_SLOT(remove_ZoomFactorChanged)
  TV_WV2_SLOT(SetBoundsAndZoomFactor)
  virtual HRESULT STDMETHODCALLTYPE MoveFocus(int reason) = 0;
  TV_WV2_SLOT(add_MoveFocusRequested)
  TV_WV2_SLOT(remove_MoveFocusRequested)
  TV_WV2_SLOT(add_GotFocus)
  TV_WV2_SLOT(remove_GotFocus)
  TV_WV2_SLOT(add_LostFocus)
  TV_WV2_SLOT(remove_LostFocus)
  TV_WV2_SLOT(add_AcceleratorKeyPressed)
  TV_WV2_SLOT(remove_AcceleratorKeyPressed)
  TV_WV2_SLOT(get_ParentWindow)
  TV_WV2_SLOT(put_ParentWindow)
  virtual HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() = 0;
  virtual HRESULT STDMETHODCALLTYPE Close() = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** web_view) = 0;
};

class ICoreWebView2Settings : public IUnknown {
 public:
  static constexpr GUID kIid = {0xe562e4f0, 0xd7fa, 0x43ac, {0x8d, 0x71, 0xc0, 0x51, 0x50, 0x49, 0x9f, 0x00}};
  TV_WV2_SLOT(get_IsScriptEnabled)
  TV_WV2_SLOT(put_IsScriptEnabled)
  TV_WV2_SLOT(get_IsWebMessageEnabled)
  virtual HRESULT STDMETHODCALLTYPE put_IsWebMessageEnabled(BOOL enabled) = 0;
  TV_WV2_SLOT(get_AreDefaultScriptDialogsEnabled)
  TV_WV2_SLOT(put_AreDefaultScriptDialogsEnabled)
  TV_WV2_SLOT(get_IsStatusBarEnabled)
  TV_WV2_SLOT(put_IsStatusBarEnabled)
  TV_WV2_SLOT(get_AreDevToolsEnabled)
  virtual HRESULT STDMETHODCALLTYPE put_AreDevToolsEnabled(BOOL enabled) = 0;
};

class ICoreWebView2NavigationStartingEventArgs : public IUnknown {
 public:
  static constexpr GUID kIid = {0x5b495469, 0xe119, 0x438a, {0x9b, 0x18, 0x76, 0x04, 0xf2, 0x5f, 0x2e, 0x49}};
  virtual HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) = 0;
  TV_WV2_SLOT(get_IsUserInitiated)
  TV_WV2_SLOT(get_IsRedirected)
  TV_WV2_SLOT(get_RequestHeaders)
  TV_WV2_SLOT(get_Cancel)
  virtual HRESULT STDMETHODCALLTYPE put_Cancel(BOOL cancel) = 0;
};

class ICoreWebView2NavigationStartingEventHandler : public IUnknown {
 public:
  static constexpr GUID kIid = {0x9adbe429, 0xf36d, 0x432b, {0x9d, 0xdc, 0xf8, 0x88, 0x1f, 0xbd, 0x76, 0xe3}};
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender, ICoreWebView2NavigationStartingEventArgs* args) = 0;
};

class ICoreWebView2WebMessageReceivedEventArgs : public IUnknown {
 public:
  static constexpr GUID kIid = {0x0f99a40c, 0xe962, 0x4207, {0x9e, 0x92, 0xe3, 0xd5, 0x42, 0xef, 0xf8, 0x49}};
  virtual HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* source) = 0;
  TV_WV2_SLOT(get_WebMessageAsJson)
  virtual HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* message) = 0;
};

class ICoreWebView2WebMessageReceivedEventHandler : public IUnknown {
 public:
  static constexpr GUID kIid = {0x57213f19, 0x00e6, 0x49fa, {0x8e, 0x07, 0x89, 0x8e, 0xa0, 0x1e, 0xcb, 0xd2}};
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender, ICoreWebView2WebMessageReceivedEventArgs* args) = 0;
};

class ICoreWebView2NewWindowRequestedEventArgs : public IUnknown {
 public:
  static constexpr GUID kIid = {0x34acb11c, 0xfc37, 0x4418, {0x91, 0x32, 0xf9, 0xc2, 0x1d, 0x1e, 0xaf, 0xb9}};
  virtual HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) = 0;
  TV_WV2_SLOT(put_NewWindow)
  TV_WV2_SLOT(get_NewWindow)
  virtual HRESULT STDMETHODCALLTYPE put_Handled(BOOL handled) = 0;
};

class ICoreWebView2NewWindowRequestedEventHandler : public IUnknown {
 public:
  static constexpr GUID kIid = {0xd4c185fe, 0xc81c, 0x4989, {0x97, 0xaf, 0x2d, 0x3f, 0xa7, 0xab, 0x56, 0x51}};
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender, ICoreWebView2NewWindowRequestedEventArgs* args) = 0;
};

class ICoreWebView2WebResourceRequest : public IUnknown {
 public:
  static constexpr GUID kIid = {0x97055cd4, 0x512c, 0x4264, {0x8b, 0x5f, 0xe3, 0xf4, 0x46, 0xce, 0xa6, 0xa5}};
  virtual HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) = 0;
};

class ICoreWebView2WebResourceResponse : public IUnknown {
 public:
  static constexpr GUID kIid = {0xaafcc94f, 0xfa27, 0x48fd, {0x97, 0xdf, 0x83, 0x0e, 0xf7, 0x5a, 0xae, 0xc9}};
};

class ICoreWebView2WebResourceRequestedEventArgs : public IUnknown {
 public:
  static constexpr GUID kIid = {0x453e667f, 0x12c7, 0x49d4, {0xbe, 0x6d, 0xdd, 0xbe, 0x79, 0x56, 0xf5, 0x7a}};
  virtual HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** request) = 0;
  TV_WV2_SLOT(get_Response)
  virtual HRESULT STDMETHODCALLTYPE put_Response(ICoreWebView2WebResourceResponse* response) = 0;
};

class ICoreWebView2WebResourceRequestedEventHandler : public IUnknown {
 public:
  static constexpr GUID kIid = {0xab00b74c, 0x15f1, 0x4646, {0x80, 0xe8, 0xe7, 0x63, 0x41, 0xd2, 0x5d, 0x71}};
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender, ICoreWebView2WebResourceRequestedEventArgs* args) = 0;
};

// Nothing of it is read: whatever process failed, the page is loaded anew.
class ICoreWebView2ProcessFailedEventArgs : public IUnknown {
 public:
  static constexpr GUID kIid = {0x8155a9a4, 0x1474, 0x4a86, {0x8c, 0xae, 0x15, 0x1b, 0x0f, 0xa6, 0xb8, 0xca}};
};

class ICoreWebView2ProcessFailedEventHandler : public IUnknown {
 public:
  static constexpr GUID kIid = {0x79e0aea4, 0x990b, 0x42d9, {0xaa, 0x1d, 0x0f, 0xcc, 0x2e, 0x5b, 0xc7, 0xf1}};
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender, ICoreWebView2ProcessFailedEventArgs* args) = 0;
};

class ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler : public IUnknown {
 public:
  static constexpr GUID kIid = {0xb99369f3, 0x9b11, 0x47b5, {0xbc, 0x6f, 0x8e, 0x78, 0x95, 0xfc, 0xea, 0x17}};
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT result, LPCWSTR id) = 0;
};

class ICoreWebView2 : public IUnknown {
 public:
  static constexpr GUID kIid = {0x76eceacb, 0x0462, 0x4d94, {0xac, 0x83, 0x42, 0x3a, 0x67, 0x93, 0x77, 0x5e}};
  virtual HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** settings) = 0;
  TV_WV2_SLOT(get_Source)
  virtual HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) = 0;
  TV_WV2_SLOT(NavigateToString)
  virtual HRESULT STDMETHODCALLTYPE add_NavigationStarting(ICoreWebView2NavigationStartingEventHandler* handler,
                                                           EventRegistrationToken* token) = 0;
  TV_WV2_SLOT(remove_NavigationStarting)
  TV_WV2_SLOT(add_ContentLoading)
  TV_WV2_SLOT(remove_ContentLoading)
  TV_WV2_SLOT(add_SourceChanged)
  TV_WV2_SLOT(remove_SourceChanged)
  TV_WV2_SLOT(add_HistoryChanged)
  TV_WV2_SLOT(remove_HistoryChanged)
  TV_WV2_SLOT(add_NavigationCompleted)
  TV_WV2_SLOT(remove_NavigationCompleted)
  // Frames are navigated through the same check as the page itself.
  virtual HRESULT STDMETHODCALLTYPE add_FrameNavigationStarting(ICoreWebView2NavigationStartingEventHandler* handler,
                                                                EventRegistrationToken* token) = 0;
  TV_WV2_SLOT(remove_FrameNavigationStarting)
  TV_WV2_SLOT(add_FrameNavigationCompleted)
  TV_WV2_SLOT(remove_FrameNavigationCompleted)
  TV_WV2_SLOT(add_ScriptDialogOpening)
  TV_WV2_SLOT(remove_ScriptDialogOpening)
  TV_WV2_SLOT(add_PermissionRequested)
  TV_WV2_SLOT(remove_PermissionRequested)
  virtual HRESULT STDMETHODCALLTYPE add_ProcessFailed(ICoreWebView2ProcessFailedEventHandler* handler,
                                                      EventRegistrationToken* token) = 0;
  TV_WV2_SLOT(remove_ProcessFailed)
  virtual HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
      LPCWSTR script, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler) = 0;
  TV_WV2_SLOT(RemoveScriptToExecuteOnDocumentCreated)
  TV_WV2_SLOT(ExecuteScript)
  TV_WV2_SLOT(CapturePreview)
  TV_WV2_SLOT(Reload)
  TV_WV2_SLOT(PostWebMessageAsJson)
  virtual HRESULT STDMETHODCALLTYPE PostWebMessageAsString(LPCWSTR message) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_WebMessageReceived(ICoreWebView2WebMessageReceivedEventHandler* handler,
                                                           EventRegistrationToken* token) = 0;
  TV_WV2_SLOT(remove_WebMessageReceived)
  TV_WV2_SLOT(CallDevToolsProtocolMethod)
  TV_WV2_SLOT(get_BrowserProcessId)
  TV_WV2_SLOT(get_CanGoBack)
  TV_WV2_SLOT(get_CanGoForward)
  TV_WV2_SLOT(GoBack)
  TV_WV2_SLOT(GoForward)
  TV_WV2_SLOT(GetDevToolsProtocolEventReceiver)
  TV_WV2_SLOT(Stop)
  virtual HRESULT STDMETHODCALLTYPE add_NewWindowRequested(ICoreWebView2NewWindowRequestedEventHandler* handler,
                                                           EventRegistrationToken* token) = 0;
  TV_WV2_SLOT(remove_NewWindowRequested)
  TV_WV2_SLOT(add_DocumentTitleChanged)
  TV_WV2_SLOT(remove_DocumentTitleChanged)
  TV_WV2_SLOT(get_DocumentTitle)
  TV_WV2_SLOT(AddHostObjectToScript)
  TV_WV2_SLOT(RemoveHostObjectFromScript)
  TV_WV2_SLOT(OpenDevToolsWindow)
  TV_WV2_SLOT(add_ContainsFullScreenElementChanged)
  TV_WV2_SLOT(remove_ContainsFullScreenElementChanged)
  TV_WV2_SLOT(get_ContainsFullScreenElement)
  virtual HRESULT STDMETHODCALLTYPE add_WebResourceRequested(ICoreWebView2WebResourceRequestedEventHandler* handler,
                                                             EventRegistrationToken* token) = 0;
  TV_WV2_SLOT(remove_WebResourceRequested)
  virtual HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilter(LPCWSTR uri, int resource_context) = 0;
};

#undef TV_WV2_SLOT

// The entry point of the runtime's client library (EmbeddedBrowserWebView.dll
// inside the runtime's version folder), which the published loader calls to
// make an environment: whether to join a browser process already running for
// the same data folder, the kind of runtime (0: an installed one), the data
// folder, the environment options (none here) and the completion handler.
using CreateEnvironmentEntry = HRESULT(STDMETHODCALLTYPE*)(bool check_running_instance, int runtime_kind,
                                                           LPCWSTR user_data_folder, IUnknown* options,
                                                           ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*);
inline constexpr const char* kCreateEnvironmentEntry = "CreateWebViewEnvironmentWithOptionsInternal";
inline constexpr int kInstalledRuntime = 0;

}  // namespace tv::win32::wv2
