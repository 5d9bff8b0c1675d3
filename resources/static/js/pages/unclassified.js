// 未分类: not built yet; shows what is coming.
import {placeholder} from '../ui.js';

export function mount(root) {
  root.append(placeholder('尚未归类的元件将列在这里，可逐个选择分类后归入库存。'));
}
