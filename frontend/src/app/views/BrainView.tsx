// Loaded on first use: the knowledge view is the page's largest module.
import { KnowledgeView } from '../../brain/views';

export interface BrainViewProps {
  initialFocus: string | null;
  onOpenEntry: (id: string, seek?: number | null) => void;
}

export default function BrainView(props: BrainViewProps) {
  return <KnowledgeView {...props} />;
}
