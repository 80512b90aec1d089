// The page's start and the main window's frame.
export { startApp, isPillPage } from './start';
export { AppFrame, type AppFrameProps } from './AppFrame';
export { ActivityStrip, type ActivityStripProps } from './ActivityStrip';
export { activityLine, nextSpeedSample, applyDownload, applyProcessing, SPEED_SAMPLE_MS } from './activity';
export type { ActivityLine, DownloadProgress, ProcessingProgress, QueuePosition, SpeedSample } from './activity';
export { Sidebar, NavItem, AskButton, Avatar, StatusLine, brainShortcutKeys } from './Sidebar';
export type { SidebarProps, NavItemProps, AvatarProps, StatusLineProps } from './Sidebar';
export { statusRule, downloadPercent, type StatusRule, type StatusInputs } from './statusLine';
export { RecordingGlow, glowKind, type GlowKind } from './RecordingGlow';
export { ErrorBoundary, ErrorView, errorParts, type ErrorViewProps } from './ErrorBoundary';
export { AskOverlay, type AskOverlayProps } from './AskOverlay';
export { navReducer, activeSection, START, type Navigation, type NavAction } from './navigation';
export { useFrameShortcuts, handleFrameKey, isTypingTarget, anyDialogOpen, type FrameShortcuts } from './shortcuts';
export { installDragRegions, startsWindowDrag } from './dragRegions';
export * from './types';
