import { ViewPlaceholder } from './placeholder';

export interface ModelsViewProps {
  onChanged: () => Promise<void>;
}

export function ModelsView(_: ModelsViewProps) {
  return <ViewPlaceholder name="models" />;
}
