// Which desktop the page runs on, by the web view's platform name.

/** The web view counts as a Mac when its platform name contains "mac" in any case ("MacIntel"). */
export function isMacPlatform(platform: string = typeof navigator !== 'undefined' ? navigator.platform : ''): boolean {
  return platform.toLowerCase().includes('mac');
}
