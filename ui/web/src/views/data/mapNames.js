// English map and location names to their Chinese names: the one table every view shows them by.
const PAIRS = `Kings Canyon 诸王峡谷; World's Edge 世界尽头; Olympus 奥林匹斯; Storm Point 风暴点; Broken Moon 残月; E-District 电力区; Skulltown 骷髅镇; Skull Town 骷髅镇; Fragment 碎片; Fragment East 碎片东区; Fragment West 碎片西区; Party Crasher 派对破坏者; Habitat 栖息地; Habitat 4 栖息地 4; Zeus Station 宙斯站; Overflow 溢流; Barometer 气压计; Core 核心; Bonsai Plaza 盆栽广场; The Dome 穹顶; Production Yard 工业园; Encore 安可; Drop Off 货运站; Siphon 虹吸; Estates 庄园; Civic Center 市政中心; Big Maude 大莫德; Lava Siphon 熔岩虹吸; Lava Fissure 熔岩裂缝; Energy Depot 能源库; Airbase 空军基地; Market 市场; The Cage 笼子; Caustic Treatment 腐蚀处理站; Capacitor 电容器; Countdown 倒计时; Skyhook 天钩; The Tree 巨树; Slum Lakes 贫民湖; Mirage Voyage 幻象游轮; Thermal 热力站; Runoff 排水渠; Swamps 沼泽; Bunker 地堡; Artillery 炮兵阵地; Hydro 水力发电厂; Repulsor 斥力场; Hammond Labs 哈蒙德实验室; Rift 裂隙; Gardens 花园; Turbine 涡轮; Oasis 绿洲; Orbital Cannon 轨道炮; Solar Array 太阳能阵列; Icarus 伊卡洛斯; Hydroponics 水培区; Elysium 极乐世界; Docks 码头; Carrier 航母; Power Grid 电力区; Terraformer 地形改造器; Promenade 长廊; Bionomics 生物经济区; Eternal Gardens 永恒花园; Alpha Base 阿尔法基地; Beta Base 贝塔基地; Dry Gulch 干涸峡谷; The Divide 分界线; Cultivation 种植区; Atmostation 大气站; Foundry 铸造厂; Sorting Factory 分拣厂; Survey Camp 勘测营地; Staging 集结区; Harvester 收割机; Climatizer 气候调节器; Epicenter 震中; The Geyser 间歇泉; Landslide 山体滑坡; Trials 试炼场; Overlook 瞭望台; Fish Farms 养鱼场; Ship Fall 舰船坠落点; The Mill 磨坊; Mill 磨坊; Launch Site 发射台; Lightning Rod 避雷针; Command Center 指挥中心; Gale Station 大风站; Checkpoint 检查站; Cascade Falls 瀑布; Storm Catcher 风暴收集器; Highpoint 高点; North Pad 北停机坪; Cenote Cave 天坑洞穴; Echo HQ 回声总部; Antenna 天线; Thunderdome 雷霆穹顶; Containment 隔离区; Crash Site 坠机点; Relic 遗迹; The Pit 深坑; Salvage 打捞区; Wetlands 湿地; Spotted Lake 斑点湖; Rig 钻井平台; Hillside 山坡; Zentrum 中央区; Eastside 东区; The Grid 网格; Dice 骰子区; Neon Court 霓虹庭院; Arcade 街机区; Plaza 广场; Dark Veil 暗纱; Underpass 地下通道; Metro 地铁; Neon Strip 霓虹大道; Atrium 中庭; Royal Gardens 皇家花园; Monument 纪念碑; Wattson's Pylon 沃特森的塔; Wattson Pylon 沃特森的塔`;

// Each entry is the English name, a blank and the Chinese name (which may hold a blank itself).
export const MAP_NAMES = new Map(PAIRS.split('; ').map((pair) => {
  const m = pair.match(/^(.*?)\s+([\u3400-\u9FFF].*)$/);
  return [m[1], m[2]];
}));

export function mapNameZh(name) {
  if (typeof name !== 'string' || !name.trim()) return '暂无数据';
  return MAP_NAMES.get(name.trim()) ?? name;
}
