import { StrictMode, type ReactNode } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { appCommands, securityCommands } from '../bridge';
import { initTexts, pickLanguage } from '../i18n';
import { installGrain, installTheme } from '../kit';
import { PillWindow } from '../pill';
import { AppFrame } from './AppFrame';
import { installDragRegions } from './dragRegions';
import { ErrorBoundary, ErrorView, errorParts } from './ErrorBoundary';
import { installGlobalGuards } from './overlays';
import { reportPaint } from './paintReport';
import type { AppInfo } from './types';

/** Whether this page is the pill window ("index.html?view=pill"). */
export function isPillPage(search: string = window.location.search): boolean {
  return new URLSearchParams(search).get('view') === 'pill';
}

function mount(root: Root, node: ReactNode): void {
  root.render(<StrictMode>{node}</StrictMode>);
}


/**
 * Starts the page once: theme, guards, `app_info`, the texts in the core's
 * language, then the pill window or the main frame. A failure on the way
 * shows the error page. Answers what ends it: the page unmounted and its
 * page-wide listeners gone.
 */
export async function startApp(element: HTMLElement | null = document.getElementById('root')): Promise<() => void> {
  if (!element) return () => undefined;
  const root = createRoot(element);
  const installed: Array<() => void> = [];
  const stop = () => {
    root.unmount();
    for (const remove of installed.splice(0)) remove();
  };
  try {
    installed.push(installTheme(), installGlobalGuards(), installDragRegions());
    const pill = isPillPage();
    // The frame needs the lock state before it draws anything: asked beside
    // `app_info` rather than after it.
    const lockStatus = pill ? undefined : securityCommands.lock_status();
    lockStatus?.catch(() => undefined);
    let info: AppInfo | null = null;
    try {
      info = (await appCommands.app_info()) as AppInfo;
    } catch {
      info = null;
    }
    initTexts(pickLanguage(info?.locale ?? navigator.language));
    if (pill) {
      const html = document.documentElement;
      html.classList.add('pill-root');
      html.style.background = 'transparent';
      document.body.style.background = 'transparent';
      mount(root, <ErrorBoundary><PillWindow hotkey={info?.settings?.hotkey ?? 'Fn'} /></ErrorBoundary>);
    } else {
      installed.push(installGrain());
      mount(root, <ErrorBoundary><AppFrame initial={info} lockStatus={lockStatus} /></ErrorBoundary>);
      reportPaint();
    }
  } catch (error) {
    console.error('Dovar Ziror: Start fehlgeschlagen', error);
    const { message, stack } = errorParts(error);
    mount(root, <ErrorView message={message} stack={stack} />);
  }
  return stop;
}
