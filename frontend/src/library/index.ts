// The library's shared pieces: rows, folders and labels, organise menus, types, colours and exports.
export { RecordingRow, RECORDINGS_TYPE, isProcessing, rowTitle, phaseText, type IndexEntry, type LiveProgress, type RecordingRowProps } from './RecordingRow';
export { LibrarySidebar, InlineRenameField, FOLDER_TYPE, EXPAND_DELAY_MS } from './LibrarySidebar';
export { organizeMenuItems, showOrganizeMenu, type OrganizeMenuProps } from './OrganizeMenu';
export { folderTreeOrder, folderPath, folderAndDescendants, scopeFilter, sameScope, ALL_SCOPE, type Folder, type Label, type Org, type Scope } from './folderTree';
export { ColorPalette, paletteColor, randomLabelColor, chipStyle, type PaletteColor } from './palette';
export { effectiveType, isBuiltinCategory, BUILTIN_CATEGORIES, type RecordingType } from './recordingType';
export { nextSelection, type SelectMode } from './selection';
export { TranscriptExportDialog, transcriptCopyMenuItems, exportTranscriptFile, transcriptOptions, TRANSCRIPT_FORMATS } from './TranscriptExport';
export * from './folderActions';
