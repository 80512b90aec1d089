// Loaded on first use: the knowledge view is the page's largest module.
import { ViewPlaceholder } from './placeholder';

export interface BrainViewProps {
  initialFocus: string | null;
  onOpenEntry: (id: string, seek?: number | null) => void;
}

export default function BrainView(_: BrainViewProps) {
  return <ViewPlaceholder name="brain" />;
}
