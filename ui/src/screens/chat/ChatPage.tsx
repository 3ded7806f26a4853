import { ScreenFrame } from "../ScreenFrame";

export function ChatPage() {
  return <ScreenFrame title="Chat" />;
}
