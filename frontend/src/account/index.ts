// The account's cards of the settings page.
export { AccountCard, ThisDeviceRow } from './AccountCard';
export { DevicesCard } from './DevicesCard';
export { DeviceRow, type DeviceRowProps } from './DeviceRow';
export {
  deviceActions,
  deviceDetails,
  deviceTitle,
  memberIds,
  readAccount,
  readDevices,
  renameTo,
  type AccountView,
  type Device,
  type DeviceAction,
  type ThisDevice,
} from './devices';
