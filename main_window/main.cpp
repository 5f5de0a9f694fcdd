#include "tform1.h"

#include <QApplication>

int main(int argc, char* argv[])
{
    QApplication application(argc, argv);
    TForm1 form;
    // A session that ends (log-off, shutdown) closes the window like the user would.
    QObject::connect(&application, &QGuiApplication::commitDataRequest, &form,
        [&form] { form.FormCloseQuery(); });
    form.show();
    return application.exec();
}
