// BOM: not built yet; shows what is coming.
import {placeholder} from '../ui.js';

export function mount(root) {
  root.append(placeholder('BOM 清单匹配库存、备料和一键出库的功能即将推出。'));
}
