// Folders and labels as the library reads them, the tree order, paths and scopes.

export interface Folder {
  id: string;
  name: string;
  parentId: string | null;
  color?: string;
  count?: number;
  locked?: boolean;
  sealed?: boolean;
}

export interface Label {
  id: string;
  name: string;
  color?: string;
}

export interface Org {
  folders: Folder[];
  labels: Label[];
}

export type Scope = { kind: 'all' } | { kind: 'folder'; id: string } | { kind: 'label'; id: string };

export const ALL_SCOPE: Scope = { kind: 'all' };
export const MAX_FOLDER_DEPTH = 64;

export interface TreeRow {
  folder: Folder;
  depth: number;
}

/**
 * Top folders in list order, each followed by its subfolders, depth first.
 * A folder whose parent is missing or that sits in a cycle never shows.
 */
export function folderTreeOrder(folders: readonly Folder[]): TreeRow[] {
  const children = new Map<string | null, Folder[]>();
  for (const f of folders) {
    const key = f.parentId ?? null;
    let list = children.get(key);
    if (!list) children.set(key, (list = []));
    list.push(f);
  }
  const out: TreeRow[] = [];
  const seen = new Set<string>();
  const visit = (parent: string | null, depth: number) => {
    if (depth >= MAX_FOLDER_DEPTH) return;
    for (const f of children.get(parent) ?? []) {
      if (seen.has(f.id)) continue;
      seen.add(f.id);
      out.push({ folder: f, depth });
      visit(f.id, depth + 1);
    }
  };
  visit(null, 0);
  return out;
}

/** The names from the top folder down, joined by " › "; at most 64 levels. */
export function folderPath(folders: readonly Folder[], id: string): string {
  const byId = new Map(folders.map((f) => [f.id, f]));
  const names: string[] = [];
  let current = byId.get(id);
  while (current && names.length < MAX_FOLDER_DEPTH) {
    names.unshift(current.name);
    current = current.parentId ? byId.get(current.parentId) : undefined;
  }
  return names.join(' › ');
}

/** The folder and every folder below it. */
export function folderAndDescendants(folders: readonly Folder[], id: string): Set<string> {
  const out = new Set<string>([id]);
  let grew = true;
  while (grew) {
    grew = false;
    for (const f of folders) {
      if (f.parentId && out.has(f.parentId) && !out.has(f.id)) {
        out.add(f.id);
        grew = true;
      }
    }
  }
  return out;
}

export function hasSubfolders(folders: readonly Folder[], id: string): boolean {
  return folders.some((f) => f.parentId === id);
}

export interface ScopedEntry {
  folderId?: string | null;
  labels?: readonly string[];
}

/** The entries a scope keeps; with `org` unknown a folder scope keeps only the folder itself. */
export function scopeFilter<E extends ScopedEntry>(entries: readonly E[], scope: Scope, org: Org | undefined): E[] {
  if (scope.kind === 'all') return [...entries];
  if (scope.kind === 'label') return entries.filter((e) => (e.labels ?? []).includes(scope.id));
  const ids = org ? folderAndDescendants(org.folders, scope.id) : new Set([scope.id]);
  return entries.filter((e) => e.folderId != null && ids.has(e.folderId));
}

export function sameScope(a: Scope, b: Scope): boolean {
  return a.kind === b.kind && (a.kind === 'all' || (b.kind !== 'all' && a.id === b.id));
}
