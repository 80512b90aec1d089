import { useCallback, useEffect, useRef, useState } from 'react';
import { accountCommands, appCommands, errorText, runWithToast, syncCommands } from '../bridge';
import { useTranslation } from '../i18n';
import { Button, Card, Skeleton, askName, confirmAction } from '../kit';
import { BlockDeviceDialog, useAccountStatus } from '../lock';
import { DeviceRow } from './DeviceRow';
import { memberIds, readAccount, readDevices, renameTo, type Device } from './devices';
import './account.css';

// The devices of the vault: empty when sync is off or anything fails.
async function vaultIds(): Promise<Set<string>> {
  try {
    const status = (await syncCommands.sync_status()) as { enabled?: unknown } | null;
    if (status?.enabled !== true) return new Set();
    return memberIds(await syncCommands.sync_members());
  } catch {
    return new Set();
  }
}

export function DevicesCard() {
  const { t } = useTranslation();
  const status = useAccountStatus();
  const signedIn = status ? readAccount(status).signedIn : null;
  const [devices, setDevices] = useState<Device[] | null>(null);
  const [vault, setVault] = useState<Set<string>>(() => new Set());
  const [error, setError] = useState<string | null>(null);
  const [blocking, setBlocking] = useState<Device | null>(null);
  // Each load, sign-out and unmount starts a new generation; older answers are dropped.
  const generation = useRef(0);

  const load = useCallback(async () => {
    const mine = ++generation.current;
    setError(null);
    let list: Device[];
    try {
      list = readDevices(await accountCommands.account_devices());
    } catch (failure) {
      if (mine === generation.current) setError(errorText(failure));
      return;
    }
    const ids = await vaultIds();
    if (mine !== generation.current) return;
    setDevices(list);
    setVault(ids);
  }, []);

  useEffect(() => {
    if (signedIn === null) return;
    if (!signedIn) {
      generation.current++;
      setDevices(null);
      setVault(new Set());
      setError(null);
      setBlocking(null);
      return;
    }
    void appCommands.log_ui('account.devices');
    void load();
  }, [signedIn, load]);
  useEffect(
    () => () => {
      generation.current++;
    },
    [],
  );

  if (signedIn === null) return null;

  const rename = async (device: Device) => {
    const answer = await askName(t('account.devices.rename_title'), t('account.devices.name'), t('common.save'), device.name);
    const name = renameTo(device, answer);
    if (name === null) return;
    const renamed = await runWithToast(() => accountCommands.account_device_rename(device.id, name), 'account.devices.renamed');
    if (renamed !== undefined) await load();
  };
  const unblock = async (device: Device) => {
    const sure = await confirmAction({
      title: t('account.devices.unblock_title'),
      body: t('account.devices.unblock_body', { name: device.name }),
      confirmLabel: t('account.devices.unblock_confirm'),
    });
    if (!sure) return;
    const lifted = await runWithToast(() => accountCommands.account_device_unblock(device.id), 'account.devices.unblocked_done');
    if (lifted !== undefined) await load();
  };

  let body;
  if (!signedIn) body = <p className="account-text">{t('account.devices.signed_out')}</p>;
  else if (error !== null)
    body = (
      <p className="account-error" role="alert">
        {error}
      </p>
    );
  else if (devices === null)
    body = (
      <div className="device-skeletons">
        <Skeleton className="device-skeleton" />
        <Skeleton className="device-skeleton" />
      </div>
    );
  else if (devices.length === 0) body = <p className="account-text">{t('account.devices.empty')}</p>;
  else
    body = (
      <ul className="device-list">
        {devices.map((device) => (
          <DeviceRow
            key={device.id}
            device={device}
            inVault={vault.has(device.id)}
            onRename={rename}
            onBlock={setBlocking}
            onUnblock={unblock}
          />
        ))}
      </ul>
    );

  return (
    <Card
      id="devices"
      className="account-card"
      title={t('account.devices.title')}
      description={t('account.devices.description')}
      actions={
        signedIn ? (
          <Button variant="ghost" icon="refresh" onClick={load}>
            {t('account.devices.refresh')}
          </Button>
        ) : undefined
      }
    >
      {body}
      {blocking && (
        <BlockDeviceDialog
          device={blocking}
          notMe={false}
          onClose={() => setBlocking(null)}
          onDone={() => {
            setBlocking(null);
            void load();
          }}
        />
      )}
    </Card>
  );
}
