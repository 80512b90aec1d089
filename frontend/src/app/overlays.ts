// The lock screen and the app-wide overlays the frame mounts.
export {
  useLockState,
  settleLockStatus,
  type LockAnswer,
  LockScreen,
  QuitConfirm,
  IntakePasswordDialog,
  UninstallDialog,
  AccountNotices,
  installGlobalGuards,
} from '../lock';
