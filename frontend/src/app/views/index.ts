// The views the frame shows; each issue replaces its placeholder.
export { OverviewView, type OverviewViewProps } from './OverviewView';
export { LibraryView, type LibraryViewProps } from './LibraryView';
export { ModelsView, type ModelsViewProps } from './ModelsView';
export { SettingsView, type SettingsViewProps } from './SettingsView';
export { PrivacyView, type PrivacyViewProps } from './PrivacyView';
export { DiagnosticsView } from './DiagnosticsView';
export { RecordingView, type RecordingViewProps } from './RecordingView';
export { OnboardingView, type OnboardingViewProps } from './OnboardingView';
export type { BrainViewProps } from './BrainView';
