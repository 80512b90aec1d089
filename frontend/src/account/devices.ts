// The account's views as the cards read them, and the texts of a device row.
import { t } from '../texts';

export interface AccountUser {
  name: string;
  email: string;
}

export interface ThisDevice {
  name: string;
  model: string | null;
  fingerprint: string | null;
}

export interface AccountView {
  pending: boolean;
  signedIn: boolean;
  user: AccountUser | null;
  device: ThisDevice;
  customCloud: boolean;
  cloud: string;
}

export interface Device {
  id: string;
  kind: string;
  name: string;
  platform: string | null;
  model: string | null;
  osVersion: string | null;
  appVersion: string | null;
  lastSeenMs: number;
  lastLocation: string | null;
  createdMs: number;
  fingerprint: string | null;
  blocked: boolean;
  wipeRequested: boolean;
  current: boolean;
}

type Loose = Record<string, unknown>;

const text = (v: unknown): string => (typeof v === 'string' ? v : '');
const known = (v: unknown): string | null => (typeof v === 'string' && v.trim() !== '' ? v : null);
const count = (v: unknown): number => (typeof v === 'number' && Number.isFinite(v) && v > 0 ? v : 0);

export function readAccount(status: Loose): AccountView {
  const user = status.user && typeof status.user === 'object' ? (status.user as Loose) : null;
  const device = status.device && typeof status.device === 'object' ? (status.device as Loose) : {};
  return {
    pending: status.pending === true,
    signedIn: status.signedIn === true,
    user: user ? { name: text(user.name), email: text(user.email) } : null,
    device: { name: text(device.name), model: known(device.model), fingerprint: known(device.fingerprint) },
    customCloud: status.customCloud === true,
    cloud: text(status.cloud),
  };
}

export function readDevices(answer: unknown): Device[] {
  if (!Array.isArray(answer)) return [];
  return answer
    .filter((d): d is Loose => !!d && typeof d === 'object' && typeof (d as Loose).id === 'string')
    .map((d) => ({
      id: d.id as string,
      kind: text(d.kind),
      name: text(d.name),
      platform: known(d.platform),
      model: known(d.model),
      osVersion: known(d.osVersion),
      appVersion: known(d.appVersion),
      lastSeenMs: count(d.lastSeenMs),
      lastLocation: known(d.lastLocation),
      createdMs: count(d.createdMs),
      fingerprint: known(d.fingerprint),
      blocked: d.blocked === true,
      wipeRequested: d.wipeRequested === true,
      current: d.current === true,
    }));
}

/** The ids of the vault's members; none for anything but a list. */
export function memberIds(answer: unknown): Set<string> {
  if (!Array.isArray(answer)) return new Set();
  return new Set(answer.filter((m) => m && typeof m.id === 'string').map((m) => m.id as string));
}

/** The name line: a desktop by its name, anything else as a browser. */
export function deviceTitle(device: Device): string {
  return device.kind === 'desktop' ? device.name : `${t('account.devices.browser')} · ${device.name}`;
}

/** Model, system and program version, as far as known. */
export function deviceDetails(device: Device): string {
  // Only a Mac names its system in the version; other systems report the bare text.
  const system = device.osVersion === null ? null : device.platform === 'macos' ? `macOS ${device.osVersion}` : device.osVersion;
  const program = device.appVersion === null ? null : `Dovar Ziror ${device.appVersion}`;
  return [device.model, system, program].filter((part) => part !== null).join(' · ');
}

export type DeviceAction = 'rename' | 'block' | 'unblock';

/** What a row offers: desktops only; the current one cannot block itself. */
export function deviceActions(device: Device): DeviceAction[] {
  if (device.kind !== 'desktop') return [];
  if (device.blocked) return ['rename', 'unblock'];
  return device.current ? ['rename'] : ['rename', 'block'];
}

/** The name a rename prompt answered, when it is one to send. */
export function renameTo(device: Device, answer: string | null): string | null {
  const name = answer?.trim() ?? '';
  return name === '' || name === device.name ? null : name;
}
