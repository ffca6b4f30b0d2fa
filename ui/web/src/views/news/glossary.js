// The built-in glossary of patch-note terms: English term → Chinese, by kind. Legend names come
// from the shared reference table and place names from the map-name table, so a legend or a place
// reads the same here as in every other view; the other kinds are listed here.
// "English Chinese" pairs; "English=Chinese" where the Chinese name starts with Latin letters.
import { LEGENDS } from '../../data/reference.js';
import { MAP_NAMES } from '../data/mapNames.js';

const T = (kind, text) => text.split('; ').map((pair) => {
  const m = pair.includes('=') ? pair.match(/^(.*?)=(.*)$/) : pair.match(/^(.*?)\s+([\u3400-\u9FFF（].*)$/);
  return { en: m[1], zh: m[2], kind };
});

export const normalizeKey = (s) => String(s).replace(/[\u200B-\u200F\u202A-\u202E\uFEFF]/g, '').replace(/\s+/g, ' ').trim().toLowerCase();

const MAPS = T('map', "Broken Moon 残月; E-District 电力区域; Kings Canyon 诸王峡谷; Olympus 奥林匹斯; Storm Point 风暴点; World\u2019s Edge 世界尽头");
// The map-name table holds the six maps (one with a plain apostrophe) beside the places.
const isMapName = (en) => MAPS.some((m) => normalizeKey(m.en) === normalizeKey(en).replace(/'/g, '\u2019'));

// Named places the map-name table does not list (it holds those the rotation source names).
const MORE_PLACES = 'Water Treatment 水处理厂; Hydro Dam 水坝; Relay 中继站; Labs 实验室; Map Room 地图室; Gauntlet 试炼通道; '
  + 'Lava City 熔岩城; Refinery 炼油厂; Train Yard 列车调度场; Blast Pit 爆破坑; Survey Beacon 勘测信标; Grow Towers 种植塔; '
  + 'Autumn Estates 秋日庄园; Clinic 诊所; Phase Driver 相位驱动器; Research Basin 研究盆地; Downed Beast 巨兽残骸; '
  + 'Coastal Camp 海岸营地; Thunder Watch 雷霆哨站; Prowler Nest 猎兽巢穴; Breaker Wharf 破浪码头; Stasis Array 静滞阵列; '
  + 'Backup Atmo 备用大气站; Resort 度假村; Galleria 购物长廊; Shipyard 造船厂; Stadium 体育场; Residences 住宅区; '
  + 'Boardwalk 木板栈道; Viaduct 高架桥; City Hall 市政厅; Riverside 河畔区; Old Town 旧城区; Hillview 山景区; Quarry 采石场; '
  + 'Lighthouse 灯塔; Observatory 天文台; Substation 变电站; Greenhouse 温室';

const PLACES = [
  ...[...MAP_NAMES].filter(([en]) => !isMapName(en)).map(([en, zh]) => ({ en, zh, kind: 'poi' })),
  ...T('poi', MORE_PLACES),
];

// Armour perks (the level-2 and level-3 upgrade choices).
const PERKS = 'Extra Tactical Charge 额外战术充能; Tactical Cooldown 战术技能冷却缩短; Ultimate Cooldown 绝招冷却缩短; '
  + 'Ultimate Accelerant Boost 绝招加速剂强化; Faster Ultimate Charge 绝招充能加快; Quick Revive 快速救援; Fast Heal 快速治疗; '
  + 'Extra Backpack Slot 额外背包槽位; Armor Swap 护甲快换; Stronger Shields 护盾强化; Tactical Range 战术技能射程提升; '
  + 'Ultimate Range 绝招范围扩大; Scan Duration 扫描时长延长; Bonus Damage Window 伤害加成窗口; Rapid Reload 快速换弹; '
  + 'Sprint Boost 冲刺强化; Silent Steps 静步; Loot Radar 物资雷达; Care Package Insight 空投洞察; '
  + 'Survey Beacon Access 勘测信标权限; Double Ultimate Charge 双倍绝招充能; Extended Shield Regen 护盾回复延长; '
  + 'Fortified Stance 强固姿态; Knockdown Shield Boost 击倒护盾强化; Tracker Mastery 追踪精通; Beast Mode 猛兽模式; '
  + "Hunter's Eye 猎手之眼; Dome Guard 穹顶守护; Bombardment Spread 轰炸扩散; Heal Drone Boost 治疗无人机强化; "
  + 'Revive Shield Plus 救援护盾增强; Care Package Upgrade 空投补给升级; Grapple Cooldown 钩爪冷却缩短; Zipline Boost 滑索加速; '
  + 'Void Walk 虚空行走; Portal Range 传送门范围; Phase Shift 相位转移; Smoke Screen Plus 烟幕增强; Artillery Wave 炮击波; '
  + 'Gas Trap Capacity 毒气陷阱容量; Toxic Spread 毒气扩散; Decoy Swarm 诱饵群; Cloak Duration 隐身时长; Stim Surge 兴奋剂强化; '
  + 'Jump Pad Boost 跳板强化; Fence Reach 电网延伸; Pylon Recharge 电塔充能; Drone Range 无人机射程; EMP Radius 电磁脉冲范围; '
  + 'Shadow Stamina 暗影耐力; Totem Duration 图腾时长; Market Capacity 黑市容量; Jump Bracelet Range 传送手环射程; '
  + 'Cover Wall Height 掩体墙高度; Turret Ammo 炮塔弹药; Gravity Lift Speed 重力升降速度; Black Hole Pull 黑洞牵引; '
  + 'Knuckle Range 集束拳射程; Motherlode Spread 庞然巨弹扩散; Wind Boost 风力加速; Missile Swarm Size 导弹群规模; '
  + 'Heart Sense 心跳感知; Focus Scan 聚焦扫描; Predator Mark 猎手标记; Phase Breach Range 相位突破距离; Recon Glide 侦察滑翔; '
  + 'Riot Drill Boost 暴动钻头强化; Wrecking Ball Speed 破坏球速度; Shield Wall Duration 护盾墙时长; Rescue Drag 救援拖拽; '
  + 'Sniper Scope 狙击镜强化; Echo Relocate 回声重定位; Spike Strip Length 钉刺带长度; Barricade Heal 封锁治疗; '
  + 'Whistler Tracking 呼啸追踪; Smart Bullet 智能子弹; Tempest Charge 风暴充能; Shield Battery Surge 护盾电池强化; '
  + 'Overcharge Duration 过载时长; Void Nexus Range 虚空枢纽范围; Rift Return 裂隙回溯; Tether Arrow 系绳箭; Tracker Dart 追踪飞镖; '
  + 'Lift Escape 升空撤离; Drift Boost 漂移强化; Burn Duration 燃烧时长; Fire Trap Radius 火焰陷阱范围; '
  + 'Support Bin Access 支援箱权限; Quick Deploy 快速部署; Heavy Hitter 重击者; Steady Aim 稳定瞄准; Shield Regen 护盾回复; '
  + 'Tactical Refund 战术返还; Ultimate Refund 绝招返还; Passive Boost 被动强化; Long Ranger 远程游侠; Close Quarters 近战精通; '
  + 'Team Link 小队联动';

// Common patch-note words and phrases.
const COMMON = "ADS 开镜; Aim assist 瞄准辅助; Ammo 弹药; Headshot damage 爆头伤害; Recoil 后坐力; Shield 护盾; Health 生命值; "
  + 'Movement 移动; Crafting 制造; Replicator 复制器; Care Package 空投补给; Ring 缩圈; Ranked Points 排位分; Fire rate 射速; '
  + 'Projectile speed 弹速; Hipfire 腰射; Spread 散布; Audio 音效; Crash 崩溃; Stability 稳定性; Performance 性能; Lobby 大厅; '
  + "Party 组队; Server 服务器; Armor 护甲; World's Edge 世界尽头; Body damage 身体伤害; Limb damage 四肢伤害; Leg damage 腿部伤害; "
  + 'Headshot multiplier 爆头倍率; Damage falloff 伤害衰减; Draw time 拉弓时间; Charge time 充能时间; Ammo capacity 弹药容量; '
  + 'Extended Magazine 扩容弹匣; Purple magazine 紫色弹匣; Gold magazine 金色弹匣; White magazine 白色弹匣; Optic 瞄准镜; '
  + 'Barrel 枪管; Stock 枪托; Sight 瞄具; Sniper 狙击枪; Shotgun 霰弹枪; Pistol 手枪; '
  + 'Assault Rifle 突击步枪; Marksman 精确射手武器; Submachine gun 冲锋枪; Light machine gun 轻机枪; Body Shield 护体盾; '
  + 'Evo Shield 进化护盾; Helmet 头盔; Knockdown Shield 击倒护盾; Backpack 背包; Shield Cell 小型护盾电池; '
  + 'Shield Battery 护盾电池; Syringe 注射器; Med Kit 医疗箱; Phoenix Kit 凤凰治疗包; Grenade 手雷; Arc Star 电弧星; '
  + 'Frag Grenade 破片手雷; Thermite Grenade 铝热剂手雷; Heat Shield 隔热护盾; Mobile Respawn Beacon 移动重生信标; '
  + 'Respawn Beacon 重生信标; Banner 旗帜; Finisher 终结技; Revive 救援; Knockdown 击倒; Kill Leader 击杀领先者; Champion 冠军; '
  + 'Squad 小队; Teammate 队友; Duos 双人模式; Trios 三人模式; Battle Pass 通行证; Cosmetics 外观; Heirloom 传家宝; '
  + 'Crafting Materials 制造材料; Loot 战利品; Ziplines 滑索; Jump Tower 跳伞塔; Redeploy Balloon 重新部署气球; '
  + 'Legend 英雄; Weapon 武器; Tactical ability 战术技能; Ultimate ability 绝招; Passive ability 被动技能; Entry cost 入场费; '
  + 'Bronze 青铜; Silver 白银; Gold 黄金; Platinum 白金; Diamond 钻石; Predator 猎杀者; Season 赛季; '
  + 'Frame rate 帧率; Input lag 输入延迟; Packet loss 丢包; Hit registration 命中判定';

export const GLOSSARY_ENTRIES = [
  ...LEGENDS.map((l) => ({ en: l.key, zh: l.zh, kind: 'legend' })),
  ...T('weapon', 'Havoc 哈沃克步枪; R-99=R-99 冲锋枪; R-301=R-301 卡宾枪; Flatline 平行步枪; Hemlok=Hemlok 突击步枪; Nemesis 复仇女神; Spitfire 喷火轻机枪; Devotion 专注轻机枪; L-STAR=L-STAR 能量机枪; Rampage 暴走; Alternator 转换者冲锋枪; Prowler 猎兽冲锋枪; Volt 电能冲锋枪; C.A.R.=C.A.R. 冲锋枪; Wingman 辅助手枪; RE-45=RE-45 自动手枪; P2020=P2020 手枪; Mozambique 莫桑比克; Peacekeeper 和平捍卫者; EVA-8=EVA-8 霰弹枪; Mastiff 敖犬霰弹枪; Longbow 长弓; Sentinel 哨兵狙击步枪; Charge Rifle 充能步枪; Kraber 克雷贝尔狙击枪; Triple Take 三重式狙击枪; G7 Scout=G7 侦查枪; 30-30 Repeater=30-30 连发枪; Bocek Bow 波塞克弓; Scorpion 蝎子'),
  ...MAPS,
  ...PLACES,
  ...T('upgrade', PERKS),
  ...T('ability', 'Castle Wall 护城铁壁; Riot Drill 暴动钻头; Shadow Pounce 暗影突袭'),
  ...T('attachment', 'Agile Standard Stock 敏捷标准枪托; Corrupted Stock 腐化枪托; Hop-Up 辅助器; Locked Hop-Ups 已锁定的辅助器'),
  ...T('section', 'Anti Cheat Update 反作弊更新; Attachments 配件; Bug Fixes 问题修正; Legend Buffs 英雄强化; Legend Bug Fixes 英雄问题修正; Legend Nerfs 英雄削弱; Loot & Attachments 战利品与配件; Loot Spawning 战利品生成; Maps 地图; Matchmaking 比赛匹配; Networking 网络; Passive 被动技能; Quality of Life 方便性功能; Ranked 积分赛; Tactical 战术技能; Ultimate 绝招; Upgrades 升级; Weapon Bug Fixes 武器问题修正; Weapons 武器'),
  ...T('stat', 'arrow stockpile 箭矢存量; Blue magazine 蓝色弹匣; Consumable Use Time 消耗品使用时间; Cooldown 冷却时间; Damage 伤害; explosive arrows 爆炸箭; Explosive Damage Resistance 爆炸伤害抗性; launch speed 发射速度; Magazine 弹匣容量; max distance damage 最大距离伤害; max drone chase time 无人机最大追击时间; max height 最大高度; Rate of Fire 射速; Reload Time 换弹时间; scan length 扫描持续时间; selectfire damage penalty 切换射击模式伤害惩罚; Spike Height 尖刺高度; Ultimate HP 绝招生命值; Ultimate knockback arc 绝招击退弧度; Ultimate Recharge Rate 绝招充能速率; Ultimate stun duration 绝招晕眩持续时间'),
  ...T('system', 'Amps 增幅器; Control 控制; Deathbox 死亡盒; Dev Note 开发团队注记; dome 圆顶; EVO 进化; Firing Range 靶场; Firing Range Dummies 靶场假人; Friendly Fire 友军伤害; Gun Run 快速直击; healing items 治疗道具; Hotfix 热修复; Infinite Ammo 无限弹药; Ladder 天梯; Loot Bin 战利品箱; loot bin logic 战利品箱逻辑; Mixtape 混合模式; Movement Speed 移动速度; Sonar snapshots 声纳快照; Split 阶段; Survival Slot items 生存槽位道具; TDM 团队死斗; turn slow 转向减速; vertical ziplines 垂直滑索; Weapon Assist 武器辅助; weapon dialogue 武器对话; Wildcard 外卡'),
  ...T('mechanic', 'Big Bang 大爆炸; Bigger Jam 干扰加大; Concurrency 并行施放; Drone Deployer 无人机部署装置; Energy Barricade 能量封锁; Ferro-Frenzy 铁狂乱; Interception Pylon 拦截塔; Jammed Up 全面干扰; Jump Gate 跳跃穿越门; Kickstart drone 弹射起步无人机; Knuckle Cluster 集束拳; Knuckle Jump 集束拳跳跃; Knuckle Jumper 集束拳跃者; Nitro Gate 氮速门; Piercing Spikes 穿透钉刺; Sole Piercer 足底穿刺者; Sticky Bomb 黏性炸弹; The Motherlode 庞然巨弹'),
  ...T('curated', COMMON),
];

export const GLOSSARY = new Map();
for (const e of GLOSSARY_ENTRIES) if (!GLOSSARY.has(normalizeKey(e.en))) GLOSSARY.set(normalizeKey(e.en), e);
