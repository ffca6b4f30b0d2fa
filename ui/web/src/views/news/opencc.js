// Traditional (Taiwan) to simplified (mainland) Chinese, loaded on first use; until it is ready
// texts pass unchanged.
import { ref } from 'vue';

export const openccReady = ref(false);
let convert = (t) => t;
let loading = null;

export function loadOpencc() {
  if (!loading) {
    loading = import('opencc-js/t2cn').then((m) => {
      convert = m.Converter({ from: 'tw', to: 'cn' });
      openccReady.value = true;
    }).catch((e) => {
      loading = null;
      console.warn('[opencc] 繁简转换加载失败', e);
    });
  }
  return loading;
}

export function toSimplified(text) {
  return typeof text === 'string' ? convert(text) : text;
}
