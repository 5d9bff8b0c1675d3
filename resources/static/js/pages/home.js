// 首页: not built yet; shows what is coming.
import {placeholder} from '../ui.js';

export function mount(root) {
  root.append(placeholder('库存统计概览、最近入库的物料和低库存提醒将显示在这里。'));
}
