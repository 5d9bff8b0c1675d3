// 维护: not built yet; shows what is coming.
import {placeholder} from '../ui.js';

export function mount(root) {
  root.append(placeholder('合并重复条目、删除子分类和清空数据的功能即将推出。'));
}
