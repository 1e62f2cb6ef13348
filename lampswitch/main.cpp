#include "application.h"
#include "form1.h"

int main(int argc, char* argv[])
{
    platform::Application application(argc, argv);
    application.initialize();
    application.createForm<TForm1>();
    return application.run();
}
