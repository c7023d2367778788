#pragma once
// unfittedCards(root): every shown card under `root` (a frame with the
// theme's "card" property) that is taller than what it holds, one line each
// ("<name>: 419 px tall, its content needs 292 px; 127 px blank rows at
// 17"). GUI thread; lay the widget out first (shoot() does).
//
// A card is judged two ways, so a layout that kept an old size and a
// picture that shows it are both caught:
//  - its height against its content: the layout's margins, each shown item
//    at the height it asks for at its width (height-for-width where it has
//    one, else its size hint) and the spacing between them;
//  - its picture: the tallest band of rows inside its margins that are all
//    the card's own background colour, against `blankBand` (a gap between
//    two items of a card is a spacing or two, far less).
#include <QtCore/QStringList>

class QWidget;

namespace corvane::ui::testing {

QStringList unfittedCards(QWidget* root, int blankBand = 40);

}  // namespace corvane::ui::testing
