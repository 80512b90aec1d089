// The component kit: theme, components, icons and the dialog and toast services.
import './theme.css';
import './kit.css';

export { installTheme, prefersReducedMotion, useReducedMotion } from './theme';
export { installGrain } from './grain';
export { scrollIntoViewKept, scrollToWhenShown } from './scroll';
export { Icon, ICON_NAMES, ICON_PATHS, type IconName, type IconProps } from './icons';
export { keyLabel, isMacPlatform, comboKeys } from './keys';
export { KeyCombo, type KeyComboProps } from './KeyCombo';
export {
  Card,
  PageHeader,
  Field,
  EmptyState,
  Disclosure,
  cx,
  type CardProps,
  type PageHeaderProps,
  type FieldProps,
  type EmptyStateProps,
  type DisclosureProps,
} from './layout';
export {
  Button,
  Toggle,
  Segmented,
  Select,
  TabBar,
  type ButtonProps,
  type ButtonVariant,
  type ToggleProps,
  type ChoiceOption,
  type SegmentedProps,
  type SelectOption,
  type SelectProps,
  type Tab,
  type TabBarProps,
} from './controls';
export {
  Badge,
  Notice,
  Skeleton,
  Sparkles,
  AiText,
  AiPlaceholder,
  ProgressBar,
  LevelMeter,
  TrafficLight,
  CountUp,
  LEVEL_SEGMENTS,
  noticeIcon,
  sparklePlace,
  zoneTone,
  type Tone,
  type BadgeProps,
  type NoticeProps,
  type SkeletonProps,
  type AiTextProps,
  type ProgressBarProps,
  type LevelMeterProps,
  type TrafficLightProps,
  type CountUpProps,
} from './status';
export { Modal, useModalDialog, type ModalProps } from './Modal';
export {
  ConfirmHost,
  PromptHost,
  confirmAction,
  confirmDelete,
  promptDialog,
  askName,
  checkPrompt,
  type ConfirmRequest,
  type PromptField,
  type PromptAction,
  type PromptRequest,
  type PromptAnswer,
  type PromptCheck,
} from './dialogs';
export { ToastHost } from './ToastHost';
export { showToast, dismissToast, type Toast, type ToastAction, type ToastTone } from '../toast';
