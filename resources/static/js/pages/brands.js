// 品牌: not built yet; shows what is coming.
import {placeholder} from '../ui.js';

export function mount(root) {
  root.append(placeholder('品牌库汇总与导出的功能即将推出。'));
}
