<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="ru_RU">
<context>
    <name>CashboxesView</name>
    <message>
        <source>Form</source>
        <translation>Форма</translation>
    </message>
</context>
<context>
    <name>CashboxesViewModel</name>
    <message>
        <source>No Fs</source>
        <translation>Нет ФН</translation>
    </message>
    <message>
        <source>Not fiscalized</source>
        <translation>Не фискализирован</translation>
    </message>
    <message>
        <source>Model</source>
        <translation>Модель</translation>
    </message>
    <message>
        <source>Serial</source>
        <translation>Заводской номер</translation>
    </message>
    <message>
        <source>Fs number</source>
        <translation>Номер ФН</translation>
    </message>
    <message>
        <source>Reg Number</source>
        <translation>Рег. номер</translation>
    </message>
    <message>
        <source>Dt</source>
        <translation>Дата и время</translation>
    </message>
</context>
<context>
    <name>CbStatusViewDialog</name>
    <message>
        <source>Dialog</source>
        <translation>Диалог</translation>
    </message>
    <message>
        <source>Cashbox %1 #%2</source>
        <translation>Касса %1 №%2</translation>
    </message>
    <message>
        <source>Name</source>
        <translation>Параметр</translation>
    </message>
    <message>
        <source>Value</source>
        <translation>Значение</translation>
    </message>
    <message>
        <source>Model</source>
        <translation>Модель</translation>
    </message>
    <message>
        <source>Serial number</source>
        <translation>Заводской номер</translation>
    </message>
    <message>
        <source>Cashbox version</source>
        <translation>Версия кассы</translation>
    </message>
    <message>
        <source>Dt</source>
        <translation>Дата и время</translation>
    </message>
    <message>
        <source>Cashbox reg data</source>
        <translation>Регистрационные данные кассы</translation>
    </message>
    <message>
        <source>Reg number</source>
        <translation>Рег. номер</translation>
    </message>
    <message>
        <source>Reg date</source>
        <translation>Дата регистрации</translation>
    </message>
    <message>
        <source>User name</source>
        <translation>Пользователь</translation>
    </message>
    <message>
        <source>User Inn</source>
        <translation>ИНН пользователя</translation>
    </message>
    <message>
        <source>User e-mail</source>
        <translation>Эл. почта пользователя</translation>
    </message>
    <message>
        <source>Agent flags</source>
        <translation>Признаки агента</translation>
    </message>
    <message>
        <source>Cashbox reg flags</source>
        <translation>Режимы работы кассы</translation>
    </message>
    <message>
        <source>Tax systems</source>
        <translation>Системы налогообложения</translation>
    </message>
    <message>
        <source>Box id</source>
        <translation>Номер автомата</translation>
    </message>
    <message>
        <source>Reg cashier name</source>
        <translation>Кассир при регистрации</translation>
    </message>
    <message>
        <source>Reg cashier inn</source>
        <translation>ИНН кассира при регистрации</translation>
    </message>
    <message>
        <source>Payment address</source>
        <translation>Адрес расчётов</translation>
    </message>
    <message>
        <source>Payment place</source>
        <translation>Место расчётов</translation>
    </message>
    <message>
        <source>Ofd name</source>
        <translation>Наименование ОФД</translation>
    </message>
    <message>
        <source>Ofd inn</source>
        <translation>ИНН ОФД</translation>
    </message>
    <message>
        <source>Fns site</source>
        <translation>Сайт ФНС</translation>
    </message>
    <message>
        <source>Registered with fs</source>
        <translation>Зарегистрирован с ФН</translation>
    </message>
    <message>
        <source>Fs data</source>
        <translation>Данные ФН</translation>
    </message>
    <message>
        <source>Fs number</source>
        <translation>Номер ФН</translation>
    </message>
    <message>
        <source>Fs version</source>
        <translation>Версия ФН</translation>
    </message>
    <message>
        <source>Fs phase</source>
        <translation>Фаза ФН</translation>
    </message>
    <message>
        <source>Closed</source>
        <translation>Закрыт</translation>
    </message>
    <message>
        <source>Fiscalized</source>
        <translation>Фискализирован</translation>
    </message>
    <message>
        <source>Not fiscalized</source>
        <translation>Не фискализирован</translation>
    </message>
    <message>
        <source>Has document data</source>
        <translation>Есть данные документа</translation>
    </message>
    <message>
        <source>Cycle State</source>
        <translation>Состояние смены</translation>
    </message>
    <message>
        <source>Cycle Opened</source>
        <translation>Смена открыта</translation>
    </message>
    <message>
        <source>Cycle Closed</source>
        <translation>Смена закрыта</translation>
    </message>
    <message>
        <source>Last document</source>
        <translation>Последний документ</translation>
    </message>
    <message>
        <source>Critical eeror</source>
        <translation>Критическая ошибка</translation>
    </message>
    <message>
        <source>30 days</source>
        <translation>30 дней</translation>
    </message>
    <message>
        <source>3 days</source>
        <translation>3 дня</translation>
    </message>
    <message>
        <source>Ofd timeout</source>
        <translation>Превышено время ожидания ОФД</translation>
    </message>
    <message>
        <source>Overflow</source>
        <translation>Переполнение</translation>
    </message>
    <message>
        <source>Warnings</source>
        <translation>Предупреждения</translation>
    </message>
    <message>
        <source>Available registrations</source>
        <translation>Доступно регистраций</translation>
    </message>
    <message>
        <source>Complete registrations</source>
        <translation>Выполнено регистраций</translation>
    </message>
    <message>
        <source>Expiration date</source>
        <translation>Срок действия</translation>
    </message>
    <message>
        <source>Offline docs count</source>
        <translation>Неотправленных документов</translation>
    </message>
    <message>
        <source>First offline doc</source>
        <translation>Первый неотправленный документ</translation>
    </message>
    <message>
        <source>First offline doc date</source>
        <translation>Дата первого неотправленного документа</translation>
    </message>
    <message>
        <source>Cycle data</source>
        <translation>Данные смены</translation>
    </message>
    <message>
        <source>Cycle number</source>
        <translation>Номер смены</translation>
    </message>
    <message>
        <source>Opened</source>
        <translation>Открыта</translation>
    </message>
    <message>
        <source>Last check</source>
        <translation>Последний чек</translation>
    </message>
    <message>
        <source>Cash</source>
        <translation>Наличные</translation>
    </message>
</context>
<context>
    <name>CfgMainWindow</name>
    <message>
        <source>MainWindow</source>
        <translation>Главное окно</translation>
    </message>
    <message>
        <source>Exit</source>
        <translation>Выход</translation>
    </message>
    <message>
        <source>Reload statuses</source>
        <translation>Обновить состояния</translation>
    </message>
    <message>
        <source>Registrate</source>
        <translation>Зарегистрировать</translation>
    </message>
    <message>
        <source>Install server</source>
        <translation>Установить сервер</translation>
    </message>
    <message>
        <source>Start server</source>
        <translation>Запустить сервер</translation>
    </message>
    <message>
        <source>Stop server</source>
        <translation>Остановить сервер</translation>
    </message>
    <message>
        <source>Uninstall server</source>
        <translation>Удалить сервер</translation>
    </message>
    <message>
        <source>Update server</source>
        <translation>Обновить сервер</translation>
    </message>
    <message>
        <source>File</source>
        <translation>Файл</translation>
    </message>
    <message>
        <source>Cashboxes</source>
        <translation>Кассы</translation>
    </message>
    <message>
        <source>Ostrevan</source>
        <translation>Ostrevan</translation>
    </message>
    <message>
        <source>toolBar</source>
        <translation>Панель инструментов</translation>
    </message>
    <message>
        <source>Fiscal server configurator (v %1)</source>
        <translation>Конфигуратор фискального сервера (в. %1)</translation>
    </message>
    <message>
        <source>Registered to %1</source>
        <translation>Зарегистрирован под номером %1</translation>
    </message>
    <message>
        <source>Not registered</source>
        <translation>Не зарегистрирован</translation>
    </message>
    <message>
        <source>Service was registered successfully!</source>
        <translation>Служба установлена!</translation>
    </message>
    <message>
        <source>Service can&apos;t be registered!</source>
        <translation>Не удалось установить службу!</translation>
    </message>
    <message>
        <source>Service was unregistered successfully!</source>
        <translation>Служба удалена!</translation>
    </message>
    <message>
        <source>Service can&apos;t be unregistered!</source>
        <translation>Не удалось удалить службу!</translation>
    </message>
    <message>
        <source>Service was started successfully!</source>
        <translation>Служба запущена!</translation>
    </message>
    <message>
        <source>Service can&apos;t be started!</source>
        <translation>Не удалось запустить службу!</translation>
    </message>
    <message>
        <source>Service was stopped successfully!</source>
        <translation>Служба остановлена!</translation>
    </message>
    <message>
        <source>Service can&apos;t be stoped!</source>
        <translation>Не удалось остановить службу!</translation>
    </message>
    <message>
        <source>Service message</source>
        <translation>Сообщение службы</translation>
    </message>
    <message>
        <source>Service Error</source>
        <translation>Ошибка службы</translation>
    </message>
    <message>
        <source>Update error</source>
        <translation>Ошибка обновления</translation>
    </message>
    <message>
        <source>The update can&apos;t be started: %1</source>
        <translation>Обновление не удалось запустить: %1</translation>
    </message>
</context>
<context>
    <name>GlimsteadRoot</name>
    <message>
        <source>The service is already running!</source>
        <translation>Программа уже запущена!</translation>
    </message>
    <message>
        <source>Themes loading</source>
        <translation>Загрузка тем</translation>
    </message>
    <message>
        <source>Cashbox starting</source>
        <translation>Запуск кассы</translation>
    </message>
    <message>
        <source>Prepare keys and storages</source>
        <translation>Подготовка ключей и хранилищ</translation>
    </message>
    <message>
        <source>Start cashbox ui</source>
        <translation>Запуск интерфейса кассы</translation>
    </message>
</context>
<context>
    <name>LoginDialog</name>
    <message>
        <source>Dialog</source>
        <translation>Диалог</translation>
    </message>
    <message>
        <source>User</source>
        <translation>Пользователь</translation>
    </message>
    <message>
        <source>Password</source>
        <translation>Пароль</translation>
    </message>
    <message>
        <source>Fiscal server configurator</source>
        <translation>Конфигуратор фискального сервера</translation>
    </message>
    <message>
        <source>Login</source>
        <translation>Вход</translation>
    </message>
    <message>
        <source>Fiscal server reply %1</source>
        <translation>Ответ фискального сервера: %1</translation>
    </message>
    <message>
        <source>Fiscal server does not accessible</source>
        <translation>Фискальный сервер недоступен</translation>
    </message>
    <message>
        <source>Server authorization is fail: %1</source>
        <translation>Ошибка авторизации на сервере: %1</translation>
    </message>
</context>
<context>
    <name>ServerRegistrationDialog</name>
    <message>
        <source>Dialog</source>
        <translation>Диалог</translation>
    </message>
    <message>
        <source>Dealer</source>
        <translation>Дилер</translation>
    </message>
    <message>
        <source>User</source>
        <translation>Пользователь</translation>
    </message>
    <message>
        <source>ServerId</source>
        <translation>Номер сервера</translation>
    </message>
    <message>
        <source>Server registration</source>
        <translation>Регистрация сервера</translation>
    </message>
    <message>
        <source>Reregistrate</source>
        <translation>Перерегистрировать</translation>
    </message>
    <message>
        <source>Registrate</source>
        <translation>Зарегистрировать</translation>
    </message>
    <message>
        <source>WARNING</source>
        <translation>ВНИМАНИЕ</translation>
    </message>
    <message>
        <source>Server is alredy registered? Reregistrate?</source>
        <translation>Сервер уже зарегистрирован. Перерегистрировать?</translation>
    </message>
    <message>
        <source>First server registration</source>
        <translation>Первая регистрация сервера</translation>
    </message>
    <message>
        <source>Invalid session data</source>
        <translation>Неверные данные сессии</translation>
    </message>
    <message>
        <source>Invalid server id</source>
        <translation>Неверный номер сервера</translation>
    </message>
</context>
<context>
    <name>ServicesControlWidget</name>
    <message>
        <source>Service was registered successfully!</source>
        <translation>Служба установлена!</translation>
    </message>
    <message>
        <source>Service can&apos;t be registered!</source>
        <translation>Не удалось установить службу!</translation>
    </message>
    <message>
        <source>Service was unregistered successfully!</source>
        <translation>Служба удалена!</translation>
    </message>
    <message>
        <source>Service can&apos;t be unregistered!</source>
        <translation>Не удалось удалить службу!</translation>
    </message>
    <message>
        <source>Service was started successfully!</source>
        <translation>Служба запущена!</translation>
    </message>
    <message>
        <source>Service can&apos;t be started!</source>
        <translation>Не удалось запустить службу!</translation>
    </message>
    <message>
        <source>Service was stopped successfully!</source>
        <translation>Служба остановлена!</translation>
    </message>
    <message>
        <source>Service can&apos;t be stoped!</source>
        <translation>Не удалось остановить службу!</translation>
    </message>
    <message>
        <source>Service message</source>
        <translation>Сообщение службы</translation>
    </message>
    <message>
        <source>Service Error</source>
        <translation>Ошибка службы</translation>
    </message>
    <message>
        <source>Form</source>
        <translation>Форма</translation>
    </message>
    <message>
        <source>&lt;html&gt;&lt;head/&gt;&lt;body&gt;&lt;p&gt;Install service&lt;/p&gt;&lt;/body&gt;&lt;/html&gt;</source>
        <translation>&lt;html&gt;&lt;head/&gt;&lt;body&gt;&lt;p&gt;Установить службу&lt;/p&gt;&lt;/body&gt;&lt;/html&gt;</translation>
    </message>
    <message>
        <source>&lt;html&gt;&lt;head/&gt;&lt;body&gt;&lt;p&gt;Run service&lt;/p&gt;&lt;/body&gt;&lt;/html&gt;</source>
        <translation>&lt;html&gt;&lt;head/&gt;&lt;body&gt;&lt;p&gt;Запустить службу&lt;/p&gt;&lt;/body&gt;&lt;/html&gt;</translation>
    </message>
    <message>
        <source>&lt;html&gt;&lt;head/&gt;&lt;body&gt;&lt;p&gt;Stop service&lt;/p&gt;&lt;/body&gt;&lt;/html&gt;</source>
        <translation>&lt;html&gt;&lt;head/&gt;&lt;body&gt;&lt;p&gt;Остановить службу&lt;/p&gt;&lt;/body&gt;&lt;/html&gt;</translation>
    </message>
    <message>
        <source>&lt;html&gt;&lt;head/&gt;&lt;body&gt;&lt;p&gt;Uninstall service&lt;/p&gt;&lt;/body&gt;&lt;/html&gt;</source>
        <translation>&lt;html&gt;&lt;head/&gt;&lt;body&gt;&lt;p&gt;Удалить службу&lt;/p&gt;&lt;/body&gt;&lt;/html&gt;</translation>
    </message>
    <message>
        <source>&lt;html&gt;&lt;head/&gt;&lt;body&gt;&lt;p&gt;Driver status&lt;/p&gt;&lt;/body&gt;&lt;/html&gt;</source>
        <translation>&lt;html&gt;&lt;head/&gt;&lt;body&gt;&lt;p&gt;Состояние службы&lt;/p&gt;&lt;/body&gt;&lt;/html&gt;</translation>
    </message>
</context>
<context>
    <name>UpdateHandOver</name>
    <message>
        <source>the downloaded file is missing or not a program: %1</source>
        <translation>скачанный файл отсутствует или не является программой: %1</translation>
    </message>
    <message>
        <source>no checksum is stored for the downloaded file</source>
        <translation>для скачанного файла не сохранена контрольная сумма</translation>
    </message>
    <message>
        <source>the downloaded file does not match its checksum: %1</source>
        <translation>скачанный файл не совпадает со своей контрольной суммой: %1</translation>
    </message>
    <message>
        <source>the downloaded file could not be run: %1</source>
        <translation>скачанный файл не удалось запустить: %1</translation>
    </message>
</context>
<context>
    <name>UpdatesDialog</name>
    <message>
        <source>Updates</source>
        <translation>Обновления</translation>
    </message>
    <message>
        <source>Changelog</source>
        <translation>Список изменений</translation>
    </message>
    <message>
        <source>Download and install</source>
        <translation>Скачать и установить</translation>
    </message>
    <message>
        <source>Update info</source>
        <translation>Обновить информацию</translation>
    </message>
    <message>
        <source>Download and update</source>
        <translation>Скачать и обновить</translation>
    </message>
    <message>
        <source>Unknown error</source>
        <translation>Неизвестная ошибка</translation>
    </message>
    <message>
        <source>Dowload error</source>
        <translation>Ошибка загрузки</translation>
    </message>
    <message>
        <source>Unsupported update file type!</source>
        <translation>Неподдерживаемый тип файла обновления!</translation>
    </message>
</context>
<context>
    <name>UpdatesHelper</name>
    <message>
        <source>Invalid data format</source>
        <translation>Неверный формат данных</translation>
    </message>
    <message>
        <source>There are not updates for your operating system</source>
        <translation>Нет обновлений для вашей операционной системы</translation>
    </message>
    <message>
        <source>There are not valid updates for your operating system</source>
        <translation>Нет корректных обновлений для вашей операционной системы</translation>
    </message>
    <message>
        <source>Invalid updates path: </source>
        <translation>Неверный путь обновлений: </translation>
    </message>
    <message>
        <source>the document is too large</source>
        <translation>документ слишком велик</translation>
    </message>
    <message>
        <source>File opening error: </source>
        <translation>Ошибка открытия файла: </translation>
    </message>
    <message>
        <source>File writing error: </source>
        <translation>Ошибка записи файла: </translation>
    </message>
    <message>
        <source>There is not updates information</source>
        <translation>Нет информации об обновлениях</translation>
    </message>
    <message>
        <source>You hav the last version of Vivede dar</source>
        <translation>У вас последняя версия Vivede dar</translation>
    </message>
</context>
<context>
    <name>UpdatesLoader</name>
    <message>
        <source>File openning error: %1 [%2]</source>
        <translation>Ошибка открытия файла: %1 [%2]</translation>
    </message>
    <message>
        <source>Invalid file name</source>
        <translation>Недопустимое имя файла</translation>
    </message>
    <message>
        <source>the file is being downloaded</source>
        <translation>файл уже скачивается</translation>
    </message>
    <message>
        <source>Updates info loading error: </source>
        <translation>Ошибка загрузки информации об обновлениях: </translation>
    </message>
    <message>
        <source>only https addresses are accepted: %1</source>
        <translation>допускаются только адреса https: %1</translation>
    </message>
    <message>
        <source>the answer is too large</source>
        <translation>ответ слишком велик</translation>
    </message>
    <message>
        <source>The update file is larger than the %1 bytes given in the update list</source>
        <translation>Файл обновления больше, чем указано в списке обновлений (%1 байт)</translation>
    </message>
    <message>
        <source>File writing error: %1 [%2]</source>
        <translation>Ошибка записи файла: %1 [%2]</translation>
    </message>
    <message>
        <source>Reply is null object</source>
        <translation>Ответ отсутствует</translation>
    </message>
    <message>
        <source>Unknown error</source>
        <translation>Неизвестная ошибка</translation>
    </message>
    <message>
        <source>invalid compressed data</source>
        <translation>неверные сжатые данные</translation>
    </message>
    <message>
        <source>Invalid file checksumm</source>
        <translation>Неверная контрольная сумма файла</translation>
    </message>
    <message>
        <source>cannot move the download into place</source>
        <translation>не удалось переместить скачанный файл на место</translation>
    </message>
    <message>
        <source>Archive opening eror: </source>
        <translation>Ошибка открытия архива: </translation>
    </message>
    <message>
        <source>error %1</source>
        <translation>ошибка %1</translation>
    </message>
    <message>
        <source>Invalid update archive</source>
        <translation>Неверный архив обновления</translation>
    </message>
    <message>
        <source>Archive extracting eror: </source>
        <translation>Ошибка распаковки архива: </translation>
    </message>
</context>
<context>
    <name>UpdatesModel</name>
    <message>
        <source>Version</source>
        <translation>Версия</translation>
    </message>
    <message>
        <source>Build date</source>
        <translation>Дата сборки</translation>
    </message>
    <message>
        <source>Update type</source>
        <translation>Тип обновления</translation>
    </message>
    <message>
        <source>File size, bytes</source>
        <translation>Размер файла, байт</translation>
    </message>
    <message>
        <source>Description</source>
        <translation>Описание</translation>
    </message>
</context>
<context>
    <name>general</name>
    <message>
        <source>Full</source>
        <translation>Полное</translation>
    </message>
    <message>
        <source>Incremental</source>
        <translation>Инкрементальное</translation>
    </message>
    <message>
        <source>Full zip</source>
        <translation>Полное (zip)</translation>
    </message>
    <message>
        <source>Invalid</source>
        <translation>Неверное</translation>
    </message>
</context>
</TS>
