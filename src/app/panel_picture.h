#pragma once

#include <QPixmap>

namespace au {

// The decorative picture of the window's left panel, 115 x 229 pixels: a blue band with the circling
// arrows of an update and a download tray. Drawn rather than shipped, so that no binary lives in the tree.
[[nodiscard]] QPixmap panelPicture();

} // namespace au
