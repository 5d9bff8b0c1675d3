// Photos dropped on another page (the import page reads tables and text only) wait here until the
// photo page takes them on its next mount.

let pending = [];

export function hand_photos_over(files) {
  pending = Array.from(files);
}

export function take_handed_photos() {
  const files = pending;
  pending = [];
  return files;
}
