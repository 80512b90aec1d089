// The lock screen, the app-wide overlays and the right-click menus.
export { useLockState, TOUCH_INTERVAL_MS, type LockState, type LockStatus } from './useLockState';
export { LockScreen, type LockScreenProps } from './LockScreen';
export { QuitConfirm, type QuitConfirmProps } from './QuitConfirm';
export { IntakePasswordDialog, type IntakePasswordDialogProps, type LockedIntakeFile } from './IntakePasswordDialog';
export {
  InterruptedCard,
  INTERRUPTED_SHOWN,
  type InterruptedCardProps,
  type InterruptedRecording,
} from './InterruptedCard';
export { UninstallDialog, openUninstall, UNINSTALL_OPEN_EVENT, type UninstallState } from './UninstallDialog';
export { exportAllRecordings, formatSize, summaryText, type ExportProgress } from './exportAll';
export {
  AccountNotices,
  BlockDeviceDialog,
  SignInWaiting,
  useAccountStatus,
  useSignIn,
  SIGN_IN_CANCELLED,
  type AccountDevice,
  type AccountStatus,
  type BlockDeviceDialogProps,
} from './AccountNotices';
export {
  showContextMenu,
  contextMenuHandler,
  installGlobalGuards,
  guardMenuItems,
  shellMenuItems,
  recordingMenuItems,
  confirmAudioDelete,
  saveRecordingAudio,
  type MenuItem,
  type ShellMenuItem,
  type RecordingEntry,
} from './menus';
export { safeFileName, exportFileName, utcDateText, localDateText, FILE_NAME_LIMIT, EXPORT_TITLE_LIMIT } from './fileNames';
