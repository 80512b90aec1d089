import type { AppInfo } from '../types';
import { ViewPlaceholder } from './placeholder';

export interface PrivacyViewProps {
  info: AppInfo;
}

export function PrivacyView(_: PrivacyViewProps) {
  return <ViewPlaceholder name="privacy" />;
}
