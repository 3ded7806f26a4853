import { ScreenFrame } from "../ScreenFrame";

export function ImagePage() {
  return <ScreenFrame title="Image Generation" />;
}
