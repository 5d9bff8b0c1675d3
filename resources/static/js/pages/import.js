// 导入: not built yet; shows what is coming.
import {placeholder} from '../ui.js';

export function mount(root) {
  root.append(placeholder('从文本、表格、标签照片和摄像头批量录入物料的功能即将推出。'));
}
