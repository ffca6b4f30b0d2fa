// View components by name. Only the first view comes with the toolbox's own script: parsing and
// running the code of views nobody has chosen yet only delays the first picture and holds memory. Every other
// view is loaded on first display; a failed load shows ViewLoadError in the view's place.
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

export const VIEW_COMPONENTS = {
  DataPanel,
  StatsView: lazy(() => import('./StatsView.vue')),
  MatchesView: lazy(() => import('./MatchesView.vue')),
  PredatorView: lazy(() => import('./PredatorView.vue')),
  AlgsView: lazy(() => import('./AlgsView.vue')),
  VideoConfigView: lazy(() => import('./VideoConfigView.vue')),
  ProfilesView: lazy(() => import('./ProfilesView.vue')),
  ColorFilterView: lazy(() => import('./ColorFilterView.vue')),
  SettingsView: lazy(() => import('./SettingsView.vue')),
  AboutView: lazy(() => import('./AboutView.vue')),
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
