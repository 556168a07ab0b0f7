// A text that shows data from outside (a name, a message, an id, a relay's text). It is always plain
// text: rich text would fetch remote images and run markup from others. Screenshot checks know
// such items by their object name and let them hold any script in either language.
import QtQuick

Text {
    objectName: "data"
    textFormat: Text.PlainText
}
