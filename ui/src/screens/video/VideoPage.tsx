import { ScreenFrame } from "../ScreenFrame";

export function VideoPage() {
  return <ScreenFrame title="Video Generation" />;
}
