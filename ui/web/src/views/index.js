// View components by name. Only the first view is part of the main script: the others of the first
// group come in chunks asked for as soon as the window has painted (loadStartViews), so they are
// here before anyone can click, yet their code is not parsed before the first picture. The second
// group is loaded on first display. A failed load of either shows ViewLoadError in the view's place.
import { defineAsyncComponent, markRaw } from 'vue';
import ViewLoadError from '../components/ViewLoadError.vue';
import DataPanel from './DataPanel.vue';

function lazy(load) {
  return defineAsyncComponent({
    loader: () =>
      load().catch((err) => {
        console.error('[varo-ui] 视图 chunk 加载失败：', err);
        return ViewLoadError;
      }),
    delay: 0,
  });
}

// The first group beside the first view: loaded right after the first paint.
const START_VIEWS = {
  StatsView: lazy(() => import('./StatsView.vue')),
  MatchesView: lazy(() => import('./MatchesView.vue')),
  PredatorView: lazy(() => import('./PredatorView.vue')),
  AlgsView: lazy(() => import('./AlgsView.vue')),
  VideoConfigView: lazy(() => import('./VideoConfigView.vue')),
  ProfilesView: lazy(() => import('./ProfilesView.vue')),
  ColorFilterView: lazy(() => import('./ColorFilterView.vue')),
  SettingsView: lazy(() => import('./SettingsView.vue')),
  AboutView: lazy(() => import('./AboutView.vue')),
};

export const VIEW_COMPONENTS = {
  DataPanel,
  ...START_VIEWS,
  DataLibraryView: lazy(() => import('./DataLibraryView.vue')),
  PacksView: lazy(() => import('./PacksView.vue')),
  StreamView: lazy(() => import('./StreamView.vue')),
  ShareView: lazy(() => import('./ShareView.vue')),
  RecorderView: lazy(() => import('./RecorderView.vue')),
  ProfileCfgView: lazy(() => import('./ProfileCfgView.vue')),
  CrosshairView: lazy(() => import('./CrosshairView.vue')),
  PerformanceView: lazy(() => import('./PerformanceView.vue')),
  FixView: lazy(() => import('./FixView.vue')),
};
for (const k of Object.keys(VIEW_COMPONENTS)) markRaw(VIEW_COMPONENTS[k]);

// Resolves the first group's views through their own loaders, so that a view chosen later renders
// in the same frame as the click (an async view whose code has resolved renders at once). One view
// at a time: the page stays free between them for input and painting.
export async function loadStartViews() {
  for (const view of Object.values(START_VIEWS)) await view.__asyncLoader();
}
