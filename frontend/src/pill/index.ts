// The pill window and the main window's action bar.
export { PillWindow, type PillWindowProps } from './PillWindow';
export { AppActionBar, type AppActionBarProps } from './AppActionBar';
export { ActionBarContent, type ActionBarContentProps, type ActionBarVariant } from './ActionBarContent';
export { usePillPhase, usePillLevels, useAlternation, type PillDisplay } from './hooks';
export { INITIAL_METERS, nextMeters, basePhase, alternates, anchorPlacement, isAnchor } from './model';
export { createTonePlayer, TONES, type TonePlayer, type ToneName } from './tones';
export * from './types';
