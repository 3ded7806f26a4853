import { ScreenFrame } from "../ScreenFrame";

export function ModelsPage() {
  return <ScreenFrame title="Models" />;
}
