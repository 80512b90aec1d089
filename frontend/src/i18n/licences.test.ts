import { describe, expect, it } from 'vitest';
import licenceFile from '../../../tools/licenses.txt?raw';
import lock from '../../package-lock.json';
import { bundledSources, buildTable, type TextTree } from '.';

// The about page's list as the bundle gets it: made from tools/licenses.txt and
// the lock file while the shell documents are taken in.
const listed = (language: 'en' | 'de') => {
  const table = buildTable(bundledSources()[language]);
  return String((table.licenses as TextTree).libraries ?? '').split('\n');
};

describe('the list of libraries', () => {
  const components = licenceFile
    .split('\n')
    .map((line) => line.trim())
    .filter((line) => line !== '' && !line.startsWith('#') && !line.startsWith('not-contained:'))
    .map((line) => line.split('|').map((part) => part.trim()));
  const runtime = Object.entries(lock.packages as Record<string, { dev?: boolean; devOptional?: boolean; license?: string }>)
    .filter(([path, p]) => path !== '' && !p.dev && !p.devOptional)
    .map(([path, p]) => [path.slice(path.lastIndexOf('node_modules/') + 'node_modules/'.length), p.license ?? '']);

  it.each(['en', 'de'] as const)('in %s names every component of the licence file and every runtime package', (language) => {
    const lines = listed(language);
    expect(components.length).toBeGreaterThan(40);
    for (const [name, licence] of components) expect(lines).toContain(`${name} – ${licence}`);
    for (const [name, licence] of runtime) expect(lines).toContain(`${name} – ${licence}`);
    expect(lines).toHaveLength(components.length + runtime.length);
  });
});
