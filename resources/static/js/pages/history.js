// 历史: not built yet; shows what is coming.
import {placeholder} from '../ui.js';

export function mount(root) {
  root.append(placeholder('出入库流水、撤销与恢复的功能即将推出。'));
}
