// Filled in by the build (vite.config.ts) from NORBE_DEFAULT_SIGNALING.
declare const __NORBE_DEFAULT_SIGNALING__: string;

export const DEFAULT_SIGNALING: string = __NORBE_DEFAULT_SIGNALING__;
