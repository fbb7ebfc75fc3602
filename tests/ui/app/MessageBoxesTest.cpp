// The program's message boxes: captions, texts and buttons as the caller gave them, answers as
// the user gave them.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QTimer>
#include <functional>

#include "app/QtMessageBoxes.h"
#include "platform/Codepage.h"

using namespace tellaro;

namespace {

// Shows a box and, once it is up, lets `act` answer it; what the box showed and the answer.
struct Shown {
    QString title, text, buttons;
    int answer = 0;
};

Shown showAndAnswer(unsigned flags, const std::function<void(QMessageBox*)>& act) {
    Shown shown;
    QTimer::singleShot(0, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        ASSERT_NE(box, nullptr);
        shown.title = box->windowTitle();
        shown.text = box->text();
        for (QAbstractButton* b : box->buttons()) shown.buttons += b->text() + "|";
        act(box);
    });
    QtMessageBoxes boxes;
    shown.answer = boxes.show(WindowHandle{}, "与服务器连接失败！", "Tellaro", flags);
    return shown;
}

}  // namespace

TEST(MessageBoxes, OkCancelAnswersAsClicked) {
    Shown ok = showAndAnswer(mb::OkCancel | mb::IconWarning,
                             [](QMessageBox* box) { box->button(QMessageBox::Ok)->click(); });
    EXPECT_EQ(ok.title, QStringLiteral("Tellaro"));
    EXPECT_EQ(ok.text, toQt("与服务器连接失败！"));
    EXPECT_TRUE(ok.buttons.contains(toQt("确定")) && ok.buttons.contains(toQt("取消")))
        << ok.buttons.toStdString();
    EXPECT_EQ(ok.answer, mb::IdOk);
    Shown cancel = showAndAnswer(mb::OkCancel, [](QMessageBox* box) { box->reject(); });
    EXPECT_EQ(cancel.answer, mb::IdCancel);
}

TEST(MessageBoxes, AnOkBoxAnswersOkHoweverItIsClosed) {
    Shown closed = showAndAnswer(mb::Ok | mb::IconError, [](QMessageBox* box) { box->reject(); });
    EXPECT_EQ(closed.buttons, toQt("确定") + "|");
    EXPECT_EQ(closed.answer, mb::IdOk);
}
