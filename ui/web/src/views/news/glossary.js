// The built-in glossary of patch-note terms: English term → Chinese, by kind.
// "English Chinese" pairs; "English=Chinese" where the Chinese name starts with Latin letters.
const T = (kind, text) => text.split('; ').map((pair) => {
  const m = pair.includes('=') ? pair.match(/^(.*?)=(.*)$/) : pair.match(/^(.*?)\s+([\u3400-\u9FFF（].*)$/);
  return { en: m[1], zh: m[2], kind };
});

export const GLOSSARY_ENTRIES = [
  ...T('legend', 'Bangalore 班加罗尔; Bloodhound 寻血猎犬; Caustic 侵蚀; Gibraltar 直布罗陀; Lifeline 命脉; Mirage 幻象; Octane 动力小子; Pathfinder 探路者; Wraith 恶灵; Wattson 沃特森; Crypto 密客; Revenant 亡灵; Loba 罗芭; Rampart 兰伯特; Horizon 地平线; Fuse 暴雷; Valkyrie 瓦尔基里; Seer 希尔; Ash 艾许; Mad Maggie 疯玛吉; Newcastle 纽卡斯尔; Vantage 万蒂奇; Catalyst 卡特莉丝; Ballistic 弹道; Conduit 导线管; Alter 变幻; Sparrow 飞雀'),
  ...T('weapon', 'Havoc 哈沃克步枪; R-99=R-99 冲锋枪; R-301=R-301 卡宾枪; Flatline 平行步枪; Hemlok=Hemlok 突击步枪; Nemesis 复仇女神; Spitfire 喷火轻机枪; Devotion 专注轻机枪; L-STAR=L-STAR 能量机枪; Rampage 暴走; Alternator 转换者冲锋枪; Prowler 猎兽冲锋枪; Volt 电能冲锋枪; C.A.R.=C.A.R. 冲锋枪; Wingman 辅助手枪; RE-45=RE-45 自动手枪; P2020=P2020 手枪; Mozambique 莫桑比克; Peacekeeper 和平捍卫者; EVA-8=EVA-8 霰弹枪; Mastiff 敖犬霰弹枪; Longbow 长弓; Sentinel 哨兵狙击步枪; Charge Rifle 充能步枪; Kraber 克雷贝尔狙击枪; Triple Take 三重式狙击枪; G7 Scout=G7 侦查枪; 30-30 Repeater=30-30 连发枪; Bocek Bow 波塞克弓; Scorpion 蝎子'),
  ...T('map', "Broken Moon 残月; E-District 电力区域; Kings Canyon 诸王峡谷; Olympus 奥林匹斯; Storm Point 风暴点; World\u2019s Edge 世界尽头"),
  ...T('ability', 'Castle Wall 护城铁壁; Riot Drill 暴动钻头; Shadow Pounce 暗影突袭'),
  ...T('attachment', 'Agile Standard Stock 敏捷标准枪托; Corrupted Stock 腐化枪托; Hop-Up 辅助器; Locked Hop-Ups 已锁定的辅助器'),
  ...T('section', 'Anti Cheat Update 反作弊更新; Attachments 配件; Bug Fixes 问题修正; Legend Buffs 英雄强化; Legend Bug Fixes 英雄问题修正; Legend Nerfs 英雄削弱; Loot & Attachments 战利品与配件; Loot Spawning 战利品生成; Maps 地图; Matchmaking 比赛匹配; Networking 网络; Passive 被动技能; Quality of Life 方便性功能; Ranked 积分赛; Tactical 战术技能; Ultimate 绝招; Upgrades 升级; Weapon Bug Fixes 武器问题修正; Weapons 武器'),
  ...T('stat', 'arrow stockpile 箭矢存量; Blue magazine 蓝色弹匣; Consumable Use Time 消耗品使用时间; Cooldown 冷却时间; Damage 伤害; explosive arrows 爆炸箭; Explosive Damage Resistance 爆炸伤害抗性; launch speed 发射速度; Magazine 弹匣容量; max distance damage 最大距离伤害; max drone chase time 无人机最大追击时间; max height 最大高度; Rate of Fire 射速; Reload Time 换弹时间; scan length 扫描持续时间; selectfire damage penalty 切换射击模式伤害惩罚; Spike Height 尖刺高度; Ultimate HP 绝招生命值; Ultimate knockback arc 绝招击退弧度; Ultimate Recharge Rate 绝招充能速率; Ultimate stun duration 绝招晕眩持续时间'),
  ...T('system', 'Amps 增幅器; Control 控制; Deathbox 死亡盒; Dev Note 开发团队注记; dome 圆顶; EVO 进化; Firing Range 靶场; Firing Range Dummies 靶场假人; Friendly Fire 友军伤害; Gun Run 快速直击; healing items 治疗道具; Hotfix 热修复; Infinite Ammo 无限弹药; Ladder 天梯; Loot Bin 战利品箱; loot bin logic 战利品箱逻辑; Mixtape 混合模式; Movement Speed 移动速度; Sonar snapshots 声纳快照; Split 阶段; Survival Slot items 生存槽位道具; TDM 团队死斗; turn slow 转向减速; vertical ziplines 垂直滑索; Weapon Assist 武器辅助; weapon dialogue 武器对话; Wildcard 外卡'),
  ...T('mechanic', 'Big Bang 大爆炸; Bigger Jam 干扰加大; Concurrency 并行施放; Drone Deployer 无人机部署装置; Energy Barricade 能量封锁; Ferro-Frenzy 铁狂乱; Interception Pylon 拦截塔; Jammed Up 全面干扰; Jump Gate 跳跃穿越门; Kickstart drone 弹射起步无人机; Knuckle Cluster 集束拳; Knuckle Jump 集束拳跳跃; Knuckle Jumper 集束拳跃者; Nitro Gate 氮速门; Piercing Spikes 穿透钉刺; Sole Piercer 足底穿刺者; Sticky Bomb 黏性炸弹; The Motherlode 庞然巨弹'),
  ...T('curated', 'ADS 开镜; Aim assist 瞄准辅助; Ammo 弹药; Headshot damage 爆头伤害; Recoil 后坐力; Shield 护盾; Health 生命值; Movement 移动; Crafting 制造; Replicator 复制器; Care Package 空投补给; Ring 缩圈; Ranked Points 排位分; Fire rate 射速; Projectile speed 弹速; Hipfire 腰射; Spread 散布; Audio 音效; Crash 崩溃; Stability 稳定性; Performance 性能; Lobby 大厅; Party 组队; Server 服务器; Armor 护甲'),
];

export const normalizeKey = (s) => String(s).replace(/[\u200B-\u200F\u202A-\u202E\uFEFF]/g, '').replace(/\s+/g, ' ').trim().toLowerCase();

export const GLOSSARY = new Map();
for (const e of GLOSSARY_ENTRIES) if (!GLOSSARY.has(normalizeKey(e.en))) GLOSSARY.set(normalizeKey(e.en), e);

// Whole announcement lines the project translated by hand (known issues, common fixes).
export const CURATED_SENTENCES = new Map([
  ['fixed an issue where players could get stuck in the lobby.', '修复了玩家可能卡在大厅的问题。'],
  ['fixed a crash when opening the map', '修复了打开地图时崩溃的问题'],
  ['we are investigating reports of server instability.', '我们正在调查服务器不稳定的反馈。'],
].map(([en, zh]) => [normalizeKey(en), zh]));

// Whole bodies translated by the project, by post id.
export const CURATED_BODIES = new Map();
