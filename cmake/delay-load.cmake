# Delay-loaded system libraries for the Windows build.
#
# A library that is not among the system's known libraries (KnownDLLs), when
# imported as usual, is looked for in the executable's own folder before
# System32, so a copy planted beside the executable (a Downloads folder)
# would be loaded in its place. Delay-loaded, it is loaded on the first call
# instead, after main has limited the search to System32
# (platform::limit_library_search).
#
# tv_delay_load(NAME...) makes, for each NAME, a delay-import library from
# MinGW's import library libNAME.a (every function it exports, through
# MinGW's __delayLoadHelper2) and an imported target NAME for it, so that
# `target_link_libraries(... NAME)` links the delay-loaded form; the full
# paths to libNAME.a that pkg-config put in PkgConfig::CURL are replaced by
# the target as well.

find_program(TV_MINGW_NM ${TV_MINGW_TRIPLET}-nm REQUIRED)
find_program(TV_MINGW_DLLTOOL ${TV_MINGW_TRIPLET}-dlltool REQUIRED)
set(TV_DELAY_LOAD_DIR ${CMAKE_BINARY_DIR}/delay-load)

# The functions MinGW's import library `lib` exports: each has its code
# thunk (T NAME) beside its import slot (I __imp_NAME); data has no thunk
# and cannot be delay-loaded.
function(tv_import_library_functions out lib)
  execute_process(COMMAND ${TV_MINGW_NM} --defined-only ${lib}
    OUTPUT_VARIABLE symbols RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "Could not list the symbols of ${lib}: ${err}")
  endif()
  string(REGEX MATCHALL " T [^\n]+" thunks "${symbols}")
  set(functions)
  foreach(thunk IN LISTS thunks)
    string(SUBSTRING "${thunk}" 3 -1 name)
    string(FIND "${symbols}" " I __imp_${name}\n" slot)
    if(NOT slot EQUAL -1)
      list(APPEND functions ${name})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES functions)
  set(${out} ${functions} PARENT_SCOPE)
endfunction()

function(tv_delay_load_one name)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=lib${name}.a
    OUTPUT_VARIABLE lib OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT IS_ABSOLUTE "${lib}" OR NOT EXISTS "${lib}")
    message(FATAL_ERROR "MinGW's import library lib${name}.a was not found")
  endif()
  tv_import_library_functions(functions ${lib})
  if(NOT functions)
    message(FATAL_ERROR "${lib} exports no functions")
  endif()
  list(JOIN functions "\n" exports)
  set(def ${TV_DELAY_LOAD_DIR}/${name}.def)
  set(delay_lib ${TV_DELAY_LOAD_DIR}/lib${name}-delay.a)
  # Made again only when what it exports changed, so that a new configure
  # does not relink every program.
  file(WRITE ${def}.new "LIBRARY ${name}.dll\nEXPORTS\n${exports}\n")
  file(COPY_FILE ${def}.new ${def} ONLY_IF_DIFFERENT)
  file(REMOVE ${def}.new)
  if(NOT EXISTS ${delay_lib} OR ${def} IS_NEWER_THAN ${delay_lib})
    execute_process(COMMAND ${TV_MINGW_DLLTOOL} --input-def ${def} --dllname ${name}.dll --output-delaylib ${delay_lib}
      RESULT_VARIABLE rc ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
      file(REMOVE ${delay_lib})
      message(FATAL_ERROR "Could not make the delay-import library of ${name}.dll: ${err}")
    endif()
  endif()
  add_library(${name} STATIC IMPORTED)
  set_target_properties(${name} PROPERTIES IMPORTED_LOCATION ${delay_lib})
endfunction()

function(tv_delay_load)
  file(MAKE_DIRECTORY ${TV_DELAY_LOAD_DIR})
  foreach(name IN LISTS ARGN)
    tv_delay_load_one(${name})
    get_target_property(curl_libs PkgConfig::CURL INTERFACE_LINK_LIBRARIES)
    list(TRANSFORM curl_libs REPLACE "^.*/lib${name}\\.a$" "${name}")
    set_target_properties(PkgConfig::CURL PROPERTIES INTERFACE_LINK_LIBRARIES "${curl_libs}")
  endforeach()
endfunction()
