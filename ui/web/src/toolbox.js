// Everything the sign-in gate's first frame does not show: the toolbox (sidebar, first view,
// account dialog, update flow) and the background services the window starts. The app loads it as
// one script once that frame is on the screen, so the frame waits only for the gate's own code.
export { default as NavIcon } from './components/NavIcon.vue';
export { default as AccountDialog } from './components/account/AccountDialog.vue';
export { default as UpdateFlow } from './components/UpdateFlow.vue';
export { VIEW_COMPONENTS } from './views/index.js';
export { cancelSettingsSync, runSettingsSync, syncStatus } from './components/account/sync.js';
export { preResolveOwnId, useIdMap } from './services/ownId.js';
export { startAutoSnapshot, startCloudSync, statsIdMap } from './services/statsStore.js';
export { startWindowEngaged } from './services/windowEngaged.js';
export { reapplyColorFilterOnStart } from './views/color/store.js';
