import { ScreenFrame } from "../ScreenFrame";

export function DashboardPage() {
  return <ScreenFrame title="Dashboard" />;
}
