// 搜索: not built yet; shows what is coming.
import {placeholder} from '../ui.js';

export function mount(root) {
  root.append(placeholder('在全部库存表格中查找物料的功能即将推出。'));
}
