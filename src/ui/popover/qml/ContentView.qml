// The popover's content: a card with the default output device's details, and under it the
// button that ends the agent. Every value comes from `popoverModel`; this file only binds.
import QtQuick
import QtQuick.Controls.Fusion
import QtQuick.Layouts
import Proctor.Shell

Rectangle {
    id: root

    required property PopoverModel popoverModel

    // The toolkit's standard amounts, where the layout asks for the default.
    readonly property real defaultSpacing: 8
    readonly property real defaultPadding: 16

    // Fills the whole window, beneath any inset.
    color: popoverModel.backgroundColor

    // A label, right-aligned in a column 100 wide, and its value.
    component DetailRow: Item {
        id: row

        property string label
        property string value

        Layout.fillWidth: true
        // The column leaves room for the full height.
        Layout.preferredHeight: 20
        Layout.maximumHeight: 20

        RowLayout {
            anchors.left: parent.left
            anchors.verticalCenter: parent.verticalCenter
            spacing: root.defaultSpacing

            Label {
                Layout.preferredWidth: 100
                Layout.maximumWidth: 100
                horizontalAlignment: Text.AlignRight
                text: row.label
            }
            Label {
                padding: root.defaultPadding
                text: row.value
            }
        }
    }

    ColumnLayout {
        anchors.centerIn: parent
        width: Math.min(parent.width, 500)
        spacing: root.defaultSpacing

        Item {
            objectName: "card"
            Layout.fillWidth: true
            implicitHeight: card.implicitHeight + 20

            Rectangle {
                id: card

                anchors.fill: parent
                anchors.margins: 10
                implicitHeight: details.implicitHeight + root.defaultPadding
                color: root.popoverModel.cellBackgroundColor

                ColumnLayout {
                    id: details

                    anchors.left: parent.left
                    anchors.right: parent.right
                    anchors.top: parent.top
                    spacing: root.defaultSpacing

                    Item {
                        Layout.fillWidth: true
                        Layout.preferredHeight: 40
                        Layout.maximumHeight: 40

                        RowLayout {
                            anchors.centerIn: parent
                            spacing: 0

                            Image {
                                source: root.popoverModel.loudspeakerIcon
                            }
                            Label {
                                text: qsTr(" Saída de Audio Padrão")
                            }
                        }
                    }
                    DetailRow {
                        label: qsTr("Fabricante:")
                        value: root.popoverModel.manufacturer
                    }
                    DetailRow {
                        label: qsTr("Nome:")
                        value: root.popoverModel.name
                    }
                    DetailRow {
                        label: qsTr("Modelo:")
                        value: root.popoverModel.model
                    }
                    DetailRow {
                        label: qsTr("VID:")
                        value: root.popoverModel.vendorId
                    }
                    DetailRow {
                        label: qsTr("DID:")
                        value: root.popoverModel.deviceId
                    }
                    DetailRow {
                        label: qsTr("Interface:")
                        value: root.popoverModel.transport
                    }
                    DetailRow {
                        label: qsTr("Status:")
                        value: root.popoverModel.allowed ? qsTr("Permitido") : qsTr("Não Permitido")
                    }
                }

                // Drawn over the details; the highlight covers the shadow where they meet.
                EdgeBorder {
                    anchors.fill: parent
                    borderWidth: 1
                    edges: [EdgeBorder.Bottom, EdgeBorder.Trailing]
                    color: root.popoverModel.cellShadowColor
                }
                EdgeBorder {
                    anchors.fill: parent
                    borderWidth: 1
                    edges: [EdgeBorder.Top, EdgeBorder.Leading]
                    color: root.popoverModel.highlightColor
                }
            }
        }

        Button {
            id: closeButton

            objectName: "closeButton"
            Layout.alignment: Qt.AlignHCenter
            Layout.leftMargin: root.defaultPadding
            Layout.rightMargin: root.defaultPadding
            Layout.bottomMargin: root.defaultPadding
            text: qsTr("Fechar Proctoring")
            background: ContinuousRoundedRectangle {
                radius: 20
                color: closeButton.down ? closeButton.palette.mid : closeButton.palette.button
            }
            onClicked: root.popoverModel.closeProctoring()
        }
    }
}
