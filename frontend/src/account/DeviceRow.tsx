import { formatDate, formatWhen, useTranslation } from '../i18n';
import { Badge, Button, Icon, cx } from '../kit';
import { deviceActions, deviceDetails, deviceTitle, type Device } from './devices';

export interface DeviceRowProps {
  device: Device;
  inVault: boolean;
  onRename: (device: Device) => unknown;
  onBlock: (device: Device) => unknown;
  onUnblock: (device: Device) => unknown;
}

export function DeviceRow({ device, inVault, onRename, onBlock, onUnblock }: DeviceRowProps) {
  const { t } = useTranslation();
  const icon = device.blocked ? 'lock' : device.kind === 'browser' ? 'globe' : 'device';
  const tone = device.blocked ? 'bad' : device.current ? 'brand' : 'neutral';
  const details = deviceDetails(device);
  const seen = device.lastSeenMs > 0 ? formatWhen(device.lastSeenMs) : null;
  const actions = deviceActions(device);
  return (
    <li className="device-row" data-device={device.id}>
      <span className={cx('device-icon', `tone-${tone}`)} aria-hidden="true">
        <Icon name={icon} size={16} />
      </span>
      <div className="device-text">
        <p className="device-name">
          <span className="device-title">{deviceTitle(device)}</span>
          {device.current && <Badge tone="brand">{t('account.this_device')}</Badge>}
          {device.blocked && <Badge tone="bad">{t('account.devices.blocked')}</Badge>}
          {inVault && (
            <Badge tone="ok" icon="cloud">
              {t('sync.members.badge')}
            </Badge>
          )}
        </p>
        {details !== '' && <p className="device-line">{details}</p>}
        {seen !== null && (
          <p className="device-line">
            {device.lastLocation
              ? t('account.devices.last_seen_place', { when: seen, place: device.lastLocation })
              : t('account.devices.last_seen', { when: seen })}
          </p>
        )}
        {(device.createdMs > 0 || device.fingerprint) && (
          <p className="device-line">
            {device.createdMs > 0 && t('account.devices.first_seen', { when: formatDate(device.createdMs) })}
            {device.createdMs > 0 && device.fingerprint && ' '}
            {device.fingerprint && <span className="device-fingerprint selectable">{device.fingerprint}</span>}
          </p>
        )}
        {device.wipeRequested && <p className="device-line device-wipe">{t('account.devices.wipe_pending')}</p>}
      </div>
      {actions.length > 0 && (
        <div className="device-actions">
          {actions.includes('rename') && (
            <Button variant="ghost" icon="pencil" onClick={() => onRename(device)}>
              {t('account.devices.rename')}
            </Button>
          )}
          {actions.includes('unblock') && (
            <Button variant="secondary" onClick={() => onUnblock(device)}>
              {t('account.devices.unblock')}
            </Button>
          )}
          {actions.includes('block') && (
            <Button variant="ghost" icon="lock" onClick={() => onBlock(device)}>
              {t('account.devices.block')}
            </Button>
          )}
        </div>
      )}
    </li>
  );
}
