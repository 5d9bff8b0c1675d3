// 分类: not built yet; shows what is coming.
import {placeholder} from '../ui.js';

export function mount(root) {
  root.append(placeholder('按分类与子分类浏览、编辑库存表格的功能即将推出。'));
}
