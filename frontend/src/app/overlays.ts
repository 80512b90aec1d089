// The lock screen and the app-wide overlays the frame mounts.
export {
  useLockState,
  LockScreen,
  QuitConfirm,
  IntakePasswordDialog,
  UninstallDialog,
  AccountNotices,
  installGlobalGuards,
} from '../lock';
