import { ViewPlaceholder } from './placeholder';

export interface RecordingViewProps {
  id: string;
  revision: number;
  seek: number | null;
  onBack: () => void;
  onDeleted: () => void;
  onOpenNode: (nodeId: string) => void;
}

export function RecordingView({ id }: RecordingViewProps) {
  return <ViewPlaceholder name={`recording:${id}`} />;
}
