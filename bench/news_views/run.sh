#!/usr/bin/env bash
# Cold and warm loads of the news list, an article and the map panel (ms and outside requests), and
# the map-picture cache hit ratio over 20 loads, in chromium against serve-ui and the fake world.
#   bench/news_views/run.sh [build dir]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../build}
VARO_NEWS_DRIVER="$here/news_views_bench.mjs" exec bash "$here/../../ui/tests/news/run-news-browser.sh" "$build/bin" "$build/artifacts"
