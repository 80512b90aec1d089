import type { AppInfo, Section, StartupCheck } from '../types';
import { ViewPlaceholder } from './placeholder';

export interface OverviewViewProps {
  info: AppInfo;
  check: StartupCheck | null;
  revision: number;
  onOpen: (id: string, seek?: number | null) => void;
  onNavigate: (section: Section) => void;
  onRefresh: () => Promise<void>;
}

export function OverviewView(_: OverviewViewProps) {
  return <ViewPlaceholder name="overview" />;
}
