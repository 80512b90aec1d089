import { ViewPlaceholder } from './placeholder';

export function DiagnosticsView() {
  return <ViewPlaceholder name="diagnostics" />;
}
