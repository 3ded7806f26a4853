import { ScreenFrame } from "../ScreenFrame";

export function SettingsPage() {
  return <ScreenFrame title="Settings" />;
}
