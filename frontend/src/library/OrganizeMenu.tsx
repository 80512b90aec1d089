// "Move to folder" and "Labels": the organise submenus of rows, the bulk bar and the recording view.
import { appCommands, runWithToast } from '../bridge';
import { showContextMenu, type MenuItem } from '../lock';
import { t } from '../texts';
import { createFolder, createLabel, moveRecordings } from './folderActions';
import { folderTreeOrder, type Org } from './folderTree';

const EM_SPACE = '\u2003';

export interface OrganizeMenuProps {
  ids: readonly string[];
  ticked: readonly string[];
  org: Org;
  currentFolder: string | null;
}

export function organizeMenuItems({ ids, ticked, org, currentFolder }: OrganizeMenuProps): MenuItem[] {
  const targets = [...ids];
  const move: MenuItem[] = [
    { label: t('folders.no_folder'), checked: currentFolder === null, run: () => moveRecordings(targets, null) },
    ...folderTreeOrder(org.folders).map(({ folder, depth }) => ({
      label: `${EM_SPACE.repeat(depth)}${folder.name}${folder.sealed ? ` (${t('folders.locked_short')})` : ''}`,
      checked: folder.id === currentFolder,
      enabled: !folder.sealed,
      run: () => moveRecordings(targets, folder.id),
    })),
    {
      label: t('folders.new_ellipsis'),
      separatorBefore: true,
      run: async () => {
        const id = await createFolder(null);
        if (id) await moveRecordings(targets, id);
      },
    },
  ];
  const labels: MenuItem[] = org.labels.map((label) => {
    const on = ticked.includes(label.id);
    return {
      label: label.name,
      checked: on,
      run: () => runWithToast(() => appCommands.vorgang_labels(targets, on ? [] : [label.id], on ? [label.id] : [])),
    };
  });
  labels.push({
    label: t('folders.label_new_ellipsis'),
    separatorBefore: org.labels.length > 0,
    run: async () => {
      const label = await createLabel();
      if (label) await runWithToast(() => appCommands.vorgang_labels(targets, [label.id], []));
    },
  });
  return [
    { label: t('folders.move_to'), run: () => undefined, children: move },
    { label: t('folders.labels'), run: () => undefined, children: labels },
  ];
}

/** Opens the two submenus as a menu of their own (the bulk bar's "Organise …"). */
export function showOrganizeMenu(props: OrganizeMenuProps): Promise<void> {
  return showContextMenu(organizeMenuItems(props));
}
